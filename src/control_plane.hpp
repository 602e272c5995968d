// The control plane as the data plane sees it: one awaitable call of a named method with a JSON
// argument. The bridge to the host's Python object is the production implementation; tests put
// a scripted one in its place.
//
// Owns: nothing; implementations own their own state.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "respond.hpp"

namespace cvn {

// Every method the data plane calls on the host's control-plane object, grouped as the host's
// guide (docs/control-plane.md) lists them. Call sites name their method through
// control_plane_method, so a name missing here does not build; a test holds the guide and the
// type stubs' ControlPlane protocol to this table.
inline constexpr std::array<std::string_view, 38> kControlPlaneMethods = {
    // Every model route
    "authenticate", "claim_scope", "admit", "admit_images", "admit_embeddings", "admit_transcription",
    "admit_speech", "admit_decisions", "admit_openai_decisions", "count_tokens",
    // The attempts
    "start_attempt", "sign_dispatch", "guardrail_input_status", "prepare_explicit_cache", "renew_explicit_cache",
    "finish_explicit_cache", "tool_search_round", "seal_reasoning_content", "enforce_output",
    "enforce_output_segment", "remember",
    // The end of a request
    "settle", "abandon",
    // The small routes
    "readiness", "metrics_json", "metrics_text", "usage_json", "usage_page", "models", "model_detail",
    // Files and batches
    "file_create", "file_retrieve", "file_content", "batch_create", "batch_retrieve", "batch_cancel", "batch_list",
    // Each bridge worker as it ends
    "close_thread_resources",
};

// `name` from the table (static storage, as `ControlPlane::call` needs); a name the table lacks
// is no constant expression, so the call site does not build.
consteval std::string_view control_plane_method(std::string_view name) {
    for (std::string_view known : kControlPlaneMethods)
        if (known == name) return known;
    throw "not a control-plane method: add it to kControlPlaneMethods and to docs/control-plane.md";
}

// The reply text exactly as the method returned it (unchecked), or the error the call ended with.
using ControlPlaneReply = std::expected<std::string, PublicError>;

// Takes a reply that came after its caller stopped waiting; runs on the caller's executor.
using LateReply = std::move_only_function<void(std::string reply)>;

class ControlPlane {
public:
    virtual ~ControlPlane() = default;
    // `method` must refer to static storage. The implementation must stay alive until the call
    // returns; callers hold it through a shared_ptr for that.
    [[nodiscard]] virtual boost::asio::awaitable<ControlPlaneReply> call(std::string_view method,
                                                                         std::string argument) = 0;
    // As `call`, but a reply that arrives after the caller stopped waiting goes to `late`
    // instead of being lost: for replies that leave a duty behind (an admitted request must be
    // settled or abandoned). A reply already on its way to a caller that is cancelled before it
    // runs goes to `late` too, and the caller hears the cancellation; a caller that hears the
    // reply takes up the duty before it next suspends. An implementation whose replies cannot
    // outlive their caller may keep the default, which is `call`.
    [[nodiscard]] virtual boost::asio::awaitable<ControlPlaneReply> call_keeping_late_reply(std::string_view method,
                                                                                            std::string argument,
                                                                                            LateReply late) {
        static_cast<void>(late);
        return call(method, std::move(argument));
    }
};

// Answers every call with the internal error: what a request meets where no control plane was
// wired in (tests that build a state without one, a link already handed on).
[[nodiscard]] ControlPlane& unavailable_control_plane() noexcept;

// `control_plane`, or the unavailable one when it is null.
[[nodiscard]] inline ControlPlane& control_plane_or_unavailable(
    const std::shared_ptr<ControlPlane>& control_plane) noexcept {
    return control_plane ? *control_plane : unavailable_control_plane();
}

}  // namespace cvn
