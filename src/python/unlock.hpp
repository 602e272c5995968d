// Letting go of the interpreter lock around a blocking wait, for code that never names the
// interpreter: a thread holding the lock while it waits for a bridge call would keep the
// bridge's workers from running it.
#pragma once

#include <memory>

namespace cvn::python {

class GilRelease;

// Releases the lock for the scope when this thread holds it (gil_held_here), else does nothing.
class UnlockIfHeld {
public:
    UnlockIfHeld();
    ~UnlockIfHeld();
    UnlockIfHeld(const UnlockIfHeld&) = delete;
    UnlockIfHeld& operator=(const UnlockIfHeld&) = delete;

private:
    std::unique_ptr<GilRelease> released_;
};

}  // namespace cvn::python
