// The control plane as the data plane sees it: one awaitable call of a named method with a JSON
// argument. The bridge to the host's Python object is the production implementation; tests put
// a scripted one in its place.
//
// Owns: nothing; implementations own their own state.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "respond.hpp"

namespace cvn {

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
