/*
 * A function-local static with no state of its own answers each call with the internal public
 * error, whatever the method or argument.
 */
#include "control_plane.hpp"

namespace cvn {

namespace {

class UnavailableControlPlane final : public ControlPlane {
public:
    boost::asio::awaitable<ControlPlaneReply> call(std::string_view /*method*/, std::string /*argument*/) override {
        co_return std::unexpected(build_internal_public_error());
    }
};

}  // namespace

ControlPlane& unavailable_control_plane() noexcept {
    static UnavailableControlPlane instance;
    return instance;
}

}  // namespace cvn
