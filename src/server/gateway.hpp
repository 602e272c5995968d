// The gateway server: the state every route handler shares (`GatewayState`), the values derived
// from ServeConfig, and `serve_gateway`, which builds that state, binds, serves until the stop
// signal and bounds the stop by the graceful timeout.
//
// Owns: the stop signal plumbing of one serve call (process signal handlers for its duration,
// the embedder's stop flag), the listener and the race between the server and the stop timer.
// Python-free: `serve` hands in the interpreter-side pieces as plain callables.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fifo_semaphore.hpp"
#include "capture/collector.hpp"
#include "control_plane.hpp"
#include "guardrails/detector.hpp"
#include "python/stop_flag.hpp"
#include "replay.hpp"
#include "serve_config.hpp"
#include "upstream.hpp"

namespace cvn::server {

using GuardrailDetectors = guardrails::DetectorMap;

// Seconds to a duration, rounded to the nearest nanosecond (the config check keeps it in range).
std::chrono::nanoseconds seconds_to_duration(double seconds) noexcept;

struct GatewayDeadlines {
    std::chrono::nanoseconds request_timeout{};
    std::chrono::nanoseconds time_to_first_byte{};
    std::chrono::nanoseconds time_to_first_token{};
    std::optional<std::chrono::nanoseconds> pre_first_byte_budget;
    double time_to_first_byte_seconds_per_million_input_tokens = 0;
};

GatewayDeadlines derive_deadlines(const ServeConfig& config) noexcept;
// max(graceful_timeout_seconds, 0.1 s)
std::chrono::nanoseconds graceful_timeout(const ServeConfig& config) noexcept;
// max(max_active_requests, 1)
std::size_t admission_permits(const ServeConfig& config) noexcept;

// What every handler receives, copied per request: the copy shares the handles and copies the
// plain values. Nothing here changes after start-up except through the shared objects.
struct GatewayState {
    // The one upstream client of the server (connection pool, address guard).
    std::shared_ptr<upstream::UpstreamClient> upstream;
    std::optional<std::chrono::nanoseconds> pre_first_byte_budget;
    double time_to_first_byte_seconds_per_million_input_tokens = 0;
    // The capture collector's core when `serve` was given one.
    std::shared_ptr<capture::CollectorCore> capture;
    std::shared_ptr<ControlPlane> control_plane;
    std::shared_ptr<async::FifoSemaphore> admission;
    std::size_t admission_permits = 1;
    std::shared_ptr<std::atomic<std::uint64_t>> in_flight;
    std::shared_ptr<std::atomic<std::uint64_t>> activity;
    // Idempotent replays (4096 entries, 64 MiB, 86,400 s); copies share the window.
    replay::ReplayWindow replay_window;
    std::shared_ptr<const GuardrailDetectors> guardrail_detectors;
    std::chrono::nanoseconds request_timeout{};
    std::chrono::nanoseconds time_to_first_byte{};
    std::chrono::nanoseconds time_to_first_token{};
    // The runtime's pool for blocking jobs (the audio probe); empty in tests that run none.
    boost::asio::any_io_executor blocking;
};

// Everything serve_gateway owns once it runs.
struct ServeContext {
    ServeConfig config;
    std::shared_ptr<ControlPlane> control_plane;
    std::shared_ptr<const GuardrailDetectors> detectors;
    std::optional<StopReceiver> stop;  // the embedder's stop flag, when one was handed over
    // Called once the listener is bound, on the thread that runs serve_gateway; the error is
    // the text after "on_listening callback failed: ".
    std::function<std::expected<void, std::string>()> on_listening;
    std::shared_ptr<capture::CollectorCore> capture;
    // Capture drain: asked to finish delivery by the deadline; false when it could not.
    std::function<bool(std::chrono::steady_clock::time_point deadline)> drain_capture;
    // SIGINT and SIGTERM stop the server; off for embedders that only use the stop flag.
    bool listen_for_signals = true;
    // The idle release on the control plane's own threads (the bridge's workers), run on the
    // blocking pool; none when empty.
    std::function<void()> release_control_plane_workers;
};

// Where the work runs: the runtime's shards (single-threaded executors, at least one), and the
// pool for blocking jobs.
struct GatewayRuntime {
    std::vector<boost::asio::any_io_executor> shards;
    boost::asio::any_io_executor blocking;
};

// Builds the state, binds host:port, calls on_listening, serves until the stop signal, then
// bounds the stop as described in gateway.cpp. Success, or one error text for the host.
// Run it on its own executor (the serve thread); each connection runs on one of `runtime.shards`.
boost::asio::awaitable<std::expected<void, std::string>> serve_gateway(ServeContext context, GatewayRuntime runtime);

}  // namespace cvn::server
