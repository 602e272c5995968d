// The interpreter lock as the native side sees it: which threads hold it, scoped release and
// acquisition, and the process-wide queue of Python references dropped by threads without it.
#pragma once

#include <Python.h>

namespace cvn::python {

// Whether this thread holds the interpreter lock, as far as the module's entry points and the
// guards below have recorded it. Threads the module knows nothing about count as not holding it,
// which is always safe: their releases are only queued.
[[nodiscard]] bool gil_held_here() noexcept;

// Marks the current thread as holding the lock for the scope (entry points, type slots: the
// interpreter called them with the lock held). Restores the previous mark on exit.
class GilHeldScope {
public:
    GilHeldScope() noexcept;
    ~GilHeldScope();
    GilHeldScope(const GilHeldScope&) = delete;
    GilHeldScope& operator=(const GilHeldScope&) = delete;

private:
    bool previous_;
};

// Releases the lock for the scope (PyEval_SaveThread) and takes it back on exit. Use this and
// never the raw macros, so PyRef knows to queue releases meanwhile.
class GilRelease {
public:
    GilRelease() noexcept;
    ~GilRelease();
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
    bool previous_;
};

// Takes the lock from any thread (PyGILState_Ensure) and releases it on exit; on entry it also
// carries out the queued releases.
class GilAcquire {
public:
    GilAcquire() noexcept;
    ~GilAcquire();
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

private:
    PyGILState_STATE state_;
    bool previous_;
};

// Drops one strong reference: at once when this thread holds the lock, otherwise queued.
void release_reference(PyObject* object) noexcept;
// Queues one strong reference for the next thread that holds the lock.
void release_later(PyObject* object) noexcept;
// Carries out every queued release; the caller holds the lock. Entry points call this.
void drain_deferred_releases() noexcept;
// Number of references waiting in the queue (for tests and diagnostics).
[[nodiscard]] std::size_t deferred_release_count() noexcept;

}  // namespace cvn::python
