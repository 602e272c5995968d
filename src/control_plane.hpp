// The control plane as the data plane sees it: one awaitable call of a named method with a JSON
// argument. The bridge to the host's Python object is the production implementation; tests put
// a scripted one in its place.
//
// Owns: nothing; implementations own their own state.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "respond.hpp"

namespace cvn {

// The reply text exactly as the method returned it (unchecked), or the error the call ended with.
using ControlPlaneReply = std::expected<std::string, PublicError>;

class ControlPlane {
public:
    virtual ~ControlPlane() = default;
    // `method` must refer to static storage. The implementation must stay alive until the call
    // returns; callers hold it through a shared_ptr for that.
    [[nodiscard]] virtual boost::asio::awaitable<ControlPlaneReply> call(std::string_view method,
                                                                         std::string argument) = 0;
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
