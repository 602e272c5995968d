// Owns the per-thread record of who holds the interpreter lock and the deferred-release queue.
#include "python/gil.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace cvn::python {

namespace {

thread_local bool t_gil_held = false;

struct DeferredQueue {
    std::mutex mutex;
    std::vector<PyObject*> objects;
    std::atomic<std::size_t> size{0};
};

// Never destroyed: a reference may be queued during static destruction on another thread.
DeferredQueue& deferred_queue() {
    static auto* queue = new DeferredQueue;
    return *queue;
}

}  // namespace

bool gil_held_here() noexcept { return t_gil_held; }

GilHeldScope::GilHeldScope() noexcept : previous_(t_gil_held) { t_gil_held = true; }
GilHeldScope::~GilHeldScope() { t_gil_held = previous_; }

GilRelease::GilRelease() noexcept : state_(nullptr), previous_(t_gil_held) {
    state_ = PyEval_SaveThread();
    t_gil_held = false;
}
GilRelease::~GilRelease() {
    PyEval_RestoreThread(state_);
    t_gil_held = previous_;
}

GilAcquire::GilAcquire() noexcept : state_(PyGILState_Ensure()), previous_(t_gil_held) {
    t_gil_held = true;
    drain_deferred_releases();
}
GilAcquire::~GilAcquire() {
    t_gil_held = previous_;
    PyGILState_Release(state_);
}

void release_later(PyObject* object) noexcept {
    if (object == nullptr) return;
    auto& queue = deferred_queue();
    try {
        std::lock_guard lock(queue.mutex);
        queue.objects.push_back(object);
        queue.size.store(queue.objects.size(), std::memory_order_release);
    } catch (...) {
        // Out of memory while queueing: leaking one reference beats touching the
        // interpreter without its lock.
    }
}

void release_reference(PyObject* object) noexcept {
    if (object == nullptr) return;
    if (t_gil_held)
        Py_DECREF(object);
    else
        release_later(object);
}

void drain_deferred_releases() noexcept {
    auto& queue = deferred_queue();
    // Releases can run finalizers that drop further references; loop until the queue stays empty.
    while (queue.size.load(std::memory_order_acquire) != 0) {
        std::vector<PyObject*> batch;
        {
            std::lock_guard lock(queue.mutex);
            batch.swap(queue.objects);
            queue.size.store(0, std::memory_order_release);
        }
        for (PyObject* object : batch) Py_DECREF(object);
    }
}

std::size_t deferred_release_count() noexcept { return deferred_queue().size.load(std::memory_order_acquire); }

}  // namespace cvn::python
