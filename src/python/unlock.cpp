// See unlock.hpp.
#include "python/unlock.hpp"

#include "python/gil.hpp"

namespace cvn::python {

// Releases the interpreter lock only if held; otherwise released_ stays null.
UnlockIfHeld::UnlockIfHeld() {
    if (gil_held_here()) released_ = std::make_unique<GilRelease>();
}

// Defined here because deleting a GilRelease needs its complete type.
UnlockIfHeld::~UnlockIfHeld() = default;

}  // namespace cvn::python
