// The control-plane bridge: the one way the runtime's tasks call the host's Python control
// plane. A fixed pool of worker threads, attached to the interpreter, runs one call at a time
// each; permits (as many as workers) bound the calls queued or running, so the job queue never
// holds more than that.
//
// Owns: the shared core (permits, the FIFO of jobs waiting for a permit, the FIFO of jobs ready
// to run, the stack of idle workers) and the workers' join handles. Each worker owns its
// reference to the control-plane object and to the core.
//
// Mechanism: a caller with a free permit hands its job straight to the most recently idled
// worker (one wake), or queues it when every worker is busy; a caller without one parks its job
// in the permit FIFO, and the worker that finishes a job hands its permit to the head of that
// FIFO. A worker finding the next job ready keeps the interpreter lock and runs it; otherwise
// it lets the lock go, spins briefly (adaptively, so an idle bridge costs nothing) and sleeps on
// its own futex. Replies are posted to the caller's executor.
//
// Lifecycle, as `serve` uses it:
// - start() with the interpreter lock held: takes one reference to the control-plane object per
//   worker and starts the threads, which wait to attach until the lock is released.
// - Share the returned handle with every task that may call the control plane.
// - The last release of the handle closes the bridge: the queued jobs are still run and
//   answered, each worker calls `close_thread_resources("{}")` once and ends, and the workers
//   are joined in start order. Release the last handle after the runtime has shut down and
//   while the calling thread does not hold the interpreter lock (the workers need it; if the
//   lock is held all the same, it is let go for the joins rather than deadlocking).
#pragma once

#include <pthread.h>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane.hpp"
#include "metrics.hpp"
#include "respond.hpp"

// The interpreter's object type, named without the interpreter's headers.
struct _object;
using PyObject = _object;

namespace cvn {

// Why a worker thread could not be started.
struct BridgeStartError {
    std::size_t index = 0;
    std::string description;  // the operating system's error text
    // "failed to start bridge worker {index}: {description}"
    [[nodiscard]] std::string message() const;
};

// The number of workers and permits for a `callback_permits` value: at least one.
[[nodiscard]] constexpr std::size_t bridge_worker_count(std::uint64_t callback_permits) noexcept {
    return callback_permits == 0 ? 1 : static_cast<std::size_t>(callback_permits);
}

namespace bridge_detail {
struct Core;  // the job queue, the permits and the parked workers (bridge.cpp)
}

class ControlPlaneBridge final : public ControlPlane, public std::enable_shared_from_this<ControlPlaneBridge> {
public:
    // Starts bridge_worker_count(callback_permits) workers named "gateway-bridge-{i}" with 2 MiB
    // stacks. Needs the interpreter lock (it takes the references). On a failed thread start the
    // workers already started are left to end by themselves once they can attach.
    // `metrics` must outlive the bridge.
    [[nodiscard]] static std::expected<std::shared_ptr<ControlPlaneBridge>, BridgeStartError> start(
        PyObject* control_plane, std::uint64_t callback_permits,
        metrics::GatewayMetrics& metrics = metrics::gateway_metrics());

    ControlPlaneBridge(const ControlPlaneBridge&) = delete;
    ControlPlaneBridge& operator=(const ControlPlaneBridge&) = delete;
    // Closes: see the header comment.
    ~ControlPlaneBridge();

    // Calls `method` on the control plane with `argument`: the reply text or a PublicError (the
    // internal error for every failure of the bridge itself). No deadline of its own; a caller
    // that stops waiting leaves the Python call running to its end, its permit taken until then.
    // `method` must refer to static storage. Records bridge_call_ms for every call that was sent
    // and answered (a reply or a dropped job), not for a caller that stopped waiting. The call
    // holds the bridge until it returns.
    [[nodiscard]] boost::asio::awaitable<ControlPlaneReply> call(std::string_view method,
                                                                 std::string argument) override;
    // As `call`; a reply to a caller that stopped waiting once the job was sent is handed to
    // `late` on the caller's executor (unless that context has shut down by then).
    [[nodiscard]] boost::asio::awaitable<ControlPlaneReply> call_keeping_late_reply(std::string_view method,
                                                                                    std::string argument,
                                                                                    LateReply late) override;

    [[nodiscard]] std::size_t worker_count() const noexcept { return worker_count_; }
    // Snapshot of the free permits (for diagnostics and tests).
    [[nodiscard]] std::size_t available_permits() const noexcept;
    // Runs `release` on every worker asleep now, on its own thread and without the interpreter
    // lock (the gateway at idle: what a worker's thread keeps for its next calls); returns how
    // many ran it within a second. Workers awake are left alone. Never on a runtime thread: it
    // blocks.
    std::size_t release_sleeping_workers(void (*release)() noexcept);

private:
    ControlPlaneBridge(std::size_t workers, std::shared_ptr<bridge_detail::Core> core, std::vector<pthread_t> handles,
                       metrics::GatewayMetrics& metrics);

    const std::size_t worker_count_;
    std::shared_ptr<bridge_detail::Core> core_;  // shared with the workers
    std::mutex workers_mutex_;
    std::vector<pthread_t> workers_;  // start order
    metrics::GatewayMetrics& metrics_;
};

// The full name of the calling thread when the bridge named it ("gateway-bridge-3"; the kernel
// keeps only 15 bytes), else empty. For diagnostics.
[[nodiscard]] std::string_view current_thread_name() noexcept;

// Frees the job blocks the calling thread keeps for its next calls (the gateway at idle).
void release_bridge_job_blocks() noexcept;

}  // namespace cvn
