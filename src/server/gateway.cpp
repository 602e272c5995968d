// Owns the start-up order of one server, the stop signal of one serve call (process signal
// handlers installed for its duration, the embedder's stop flag) and the bounded stop.
//
// Stop sequence: the first of SIGINT, SIGTERM and the stop flag asks the server to stop
// accepting and to let open connections finish; a stop timer abandons them after the graceful
// timeout. Once that race is decided, detached request work (in_flight) gets the same timeout
// again, polled every 25 ms, and the capture drain is bounded by that deadline too.
#include "server/gateway.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stop_token>

#include "async/spawn.hpp"
#include "async/watch.hpp"
#include "diagnostics.hpp"
#include "memory.hpp"
#include "server.hpp"
#include "server/routes.hpp"

namespace cvn::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds seconds_to_duration(double seconds) noexcept {
    using Rep = std::chrono::nanoseconds::rep;
    const double ns = std::round(seconds * 1e9);
    if (!(ns > static_cast<double>(std::numeric_limits<Rep>::min()))) return std::chrono::nanoseconds::min();
    if (!(ns < static_cast<double>(std::numeric_limits<Rep>::max()))) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<Rep>(ns));
}

GatewayDeadlines derive_deadlines(const ServeConfig& c) noexcept {
    GatewayDeadlines d;
    d.request_timeout = seconds_to_duration(c.request_timeout_seconds);
    d.time_to_first_byte = seconds_to_duration(std::max(c.time_to_first_byte_seconds, 0.001));
    const double first_token =
        std::max(std::min(c.time_to_first_token_seconds, 0.75 * std::max(c.request_timeout_seconds, 0.0)), 0.001);
    d.time_to_first_token = seconds_to_duration(first_token);
    if (c.pre_first_byte_budget_seconds > 0)
        d.pre_first_byte_budget = seconds_to_duration(c.pre_first_byte_budget_seconds);
    d.time_to_first_byte_seconds_per_million_input_tokens =
        std::max(c.time_to_first_byte_seconds_per_million_input_tokens, 0.0);
    return d;
}

std::chrono::nanoseconds graceful_timeout(const ServeConfig& c) noexcept {
    return seconds_to_duration(std::max(c.graceful_timeout_seconds, 0.1));
}

std::size_t admission_permits(const ServeConfig& c) noexcept {
    return c.max_active_requests == 0 ? 1 : static_cast<std::size_t>(c.max_active_requests);
}

namespace {

// now + timeout, held at the clock's end instead of wrapping.
Clock::time_point saturating_deadline(std::chrono::nanoseconds timeout) {
    const auto now = Clock::now();
    if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

// --- process signals ---------------------------------------------------------------------

// The write end of the pipe the handler wakes the server through; -1 while nobody listens.
std::atomic<int> g_signal_pipe{-1};

extern "C" void on_stop_signal(int) {
    const int saved = errno;
    const int fd = g_signal_pipe.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] auto ignored = ::write(fd, &byte, 1);
    }
    errno = saved;
}

constexpr std::array<int, 2> kStopSignals = {SIGINT, SIGTERM};

// SIGINT and SIGTERM for the lifetime of this object; the previous handlers come back after.
// Lives on the serve thread's executor; the handler only writes one byte into a pipe.
class SignalListener {
public:
    static std::expected<std::unique_ptr<SignalListener>, std::string> install(asio::any_io_executor executor,
                                                                               std::function<void()> on_signal) {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
        int expected = -1;
        if (!g_signal_pipe.compare_exchange_strong(expected, fds[1])) {
            ::close(fds[0]);
            ::close(fds[1]);
            return std::unexpected(std::string("another serve call holds the stop signals"));
        }
        auto listener = std::unique_ptr<SignalListener>(new SignalListener(executor, fds[0], fds[1]));
        struct sigaction action{};
        action.sa_handler = &on_stop_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
            if (::sigaction(kStopSignals[i], &action, &listener->previous_[i]) != 0) {
                const std::string reason = std::strerror(errno);
                listener->installed_ = i;
                return std::unexpected(reason);  // the destructor restores what was installed
            }
        }
        listener->installed_ = kStopSignals.size();
        listener->arm(std::move(on_signal));
        return listener;
    }

    ~SignalListener() {
        for (std::size_t i = 0; i < installed_; ++i) ::sigaction(kStopSignals[i], &previous_[i], nullptr);
        g_signal_pipe.store(-1);
        boost::system::error_code ignored;
        state_->reader.close(ignored);
        ::close(write_fd_);
    }

    SignalListener(const SignalListener&) = delete;
    SignalListener& operator=(const SignalListener&) = delete;

private:
    struct State {
        explicit State(asio::any_io_executor ex, int fd) : reader(ex, fd) {}
        asio::posix::stream_descriptor reader;
        char byte = 0;
        std::function<void()> on_signal;
    };

    SignalListener(asio::any_io_executor executor, int read_fd, int write_fd)
        : state_(std::make_shared<State>(executor, read_fd)), write_fd_(write_fd) {}

    static void read_next(std::shared_ptr<State> state) {
        auto* s = state.get();
        s->reader.async_read_some(asio::buffer(&s->byte, 1),
                                  [state = std::move(state)](boost::system::error_code ec, std::size_t) mutable {
                                      if (ec) return;  // closed: the listener is gone
                                      state->on_signal();
                                      read_next(std::move(state));
                                  });
    }

    void arm(std::function<void()> on_signal) {
        state_->on_signal = std::move(on_signal);
        read_next(state_);
    }

    std::shared_ptr<State> state_;
    int write_fd_;
    std::array<struct sigaction, 2> previous_{};
    std::size_t installed_ = 0;
};

// --- the stop race -------------------------------------------------------------------------

using ShutdownWatch = async::Watch<bool>;

// Fired from a signal's wake-up, the embedder's request_shutdown thread or nowhere; a fire
// after close does nothing.
struct ShutdownSource {
    explicit ShutdownSource(ShutdownWatch::Sender s) : sender(std::move(s)) {}
    std::mutex mutex;
    ShutdownWatch::Sender sender;
    bool closed = false;
    void fire() {
        std::lock_guard lock(mutex);
        if (!closed) sender.send(true);
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        sender.close();
    }
};

enum Winner : int { undecided = 0, server_finished = 1, stop_timer_fired = 2 };

struct Race {
    explicit Race(async::Watch<int>::Sender s) : sender(std::move(s)) {}
    std::atomic<int> winner{undecided};
    std::mutex mutex;
    async::Watch<int>::Sender sender;
    std::expected<void, std::string> server_result;

    void decide(Winner w) {
        int expected = undecided;
        if (!winner.compare_exchange_strong(expected, w)) return;
        std::lock_guard lock(mutex);
        sender.send(w);
    }
};

asio::awaitable<bool> wait_for_shutdown(ShutdownWatch::Receiver signal) {
    auto seen = co_await signal.wait_for([](bool stop) { return stop; });
    co_return seen.has_value();
}

// Weak: the idle-memory task never keeps the client past the server's end. `Release` is one of
// the client's releases (the spares, the pool); what it counts is not needed here.
template <auto Release>
asio::awaitable<void> release_upstream(std::weak_ptr<upstream::UpstreamClient> upstream) {
    auto client = upstream.lock();
    if (!client) co_return;
    const std::size_t released = co_await ((*client).*Release)();
    (void)released;
}

asio::awaitable<void> run_server(std::shared_ptr<Server> server, std::shared_ptr<Race> race) {
    auto result = co_await server->run();
    {
        std::lock_guard lock(race->mutex);
        race->server_result = std::move(result);
    }
    race->decide(server_finished);
}

asio::awaitable<void> stop_server_on_shutdown(ShutdownWatch::Receiver signal, std::shared_ptr<Server> server) {
    const bool stop = co_await wait_for_shutdown(std::move(signal));
    if (stop) server->stop();
}

asio::awaitable<void> stop_timer(ShutdownWatch::Receiver signal, std::chrono::nanoseconds timeout,
                                 std::shared_ptr<Race> race) {
    const bool stop = co_await wait_for_shutdown(std::move(signal));
    if (!stop) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(saturating_deadline(timeout));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    race->decide(stop_timer_fired);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> serve_gateway(ServeContext context, GatewayRuntime runtime) {
    const ServeConfig& config = context.config;
    auto serve_executor = co_await asio::this_coro::executor;
    // The listener and the server's own tasks live on the first shard.
    if (runtime.shards.empty()) co_return std::unexpected(std::string("asio runtime construction failed: no shards"));
    const asio::any_io_executor home = runtime.shards.front();

    // 1. The upstream client.
    auto upstream_client = upstream::UpstreamClient::create(
        runtime.shards, upstream::client_settings_from(config.connect_timeout_seconds, config.public_upstreams_only));
    if (!upstream_client) co_return std::unexpected("upstream client construction failed: " + upstream_client.error());
    // 2.-4. Counters, admission semaphore, deadlines.
    auto in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto activity = std::make_shared<std::atomic<std::uint64_t>>(0);
    const std::size_t permits = admission_permits(config);
    auto admission = std::make_shared<async::FifoSemaphore>(permits);
    const GatewayDeadlines deadlines = derive_deadlines(config);
    // 5. The replay window.
    replay::ReplayWindow replay_window;

    // 6. GatewayState.
    GatewayState state;
    state.upstream = std::move(*upstream_client);
    state.replay_window = std::move(replay_window);
    state.pre_first_byte_budget = deadlines.pre_first_byte_budget;
    state.time_to_first_byte_seconds_per_million_input_tokens =
        deadlines.time_to_first_byte_seconds_per_million_input_tokens;
    state.capture = context.capture;
    state.control_plane = context.control_plane;
    state.admission = admission;
    state.admission_permits = permits;
    state.in_flight = in_flight;
    state.activity = activity;
    state.guardrail_detectors = context.detectors ? context.detectors : std::make_shared<const GuardrailDetectors>();
    state.request_timeout = deadlines.request_timeout;
    state.time_to_first_byte = deadlines.time_to_first_byte;
    state.time_to_first_token = deadlines.time_to_first_token;
    state.blocking = runtime.blocking;

    // 7. The idle-memory task, detached.
    fix_allocator_thresholds();
    MemoryTaskInputs memory_inputs{admission, activity, in_flight, permits, {}};
    memory_inputs.release_spares = [upstream = std::weak_ptr(state.upstream)] {
        return release_upstream<&upstream::UpstreamClient::release_spares>(upstream);
    };
    memory_inputs.release_pool = [upstream = std::weak_ptr(state.upstream)] {
        return release_upstream<&upstream::UpstreamClient::release_pooled_connections>(upstream);
    };
    memory_inputs.shards.assign(runtime.shards.begin(), runtime.shards.end());
    memory_inputs.release_workers = context.release_control_plane_workers;
    asio::co_spawn(home, run_memory_task(std::move(memory_inputs), runtime.blocking), async::report_fault("idle_memory"));

    // 8. The router.
    auto router = build_gateway_router(config.native_usage_enabled);

    // 9. Bind.
    server::ServerOptions server_options;
    server_options.body_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadlines.request_timeout);
    auto bound =
        Server::bind(runtime.shards, config.host, config.port, make_gateway_handler(router, state), server_options);
    if (!bound) {
        co_return std::unexpected("failed to bind " + config.host + ":" + std::to_string(config.port) + ": " +
                                  bound.error());
    }
    auto server = std::make_shared<Server>(std::move(*bound));

    // 10. on_listening, before anything is accepted.
    if (context.on_listening) {
        if (auto ok = context.on_listening(); !ok) {
            server->close();
            co_return std::unexpected("on_listening callback failed: " + ok.error());
        }
        context.on_listening = nullptr;
    }
    // 11. The graceful timeout.
    const auto timeout = graceful_timeout(config);

    // The stop signal: SIGINT, SIGTERM and the embedder's flag all set one watch.
    auto [shutdown_sender, shutdown_receiver] = ShutdownWatch::make(false);
    auto shutdown = std::make_shared<ShutdownSource>(std::move(shutdown_sender));
    auto fire = [shutdown] { shutdown->fire(); };
    std::unique_ptr<SignalListener> signals;
    if (context.listen_for_signals) {
        auto installed = SignalListener::install(serve_executor, fire);
        if (installed) {
            signals = std::move(*installed);
        } else {
            diagnostics::emit_event("shutdown_signals_unavailable",
                                    json::Object{{"reason", json::Value(installed.error())}});
        }
    }
    std::optional<std::stop_callback<std::function<void()>>> on_stop_flag;
    if (context.stop) on_stop_flag.emplace(context.stop->token(), std::function<void()>(fire));

    // 12.-13. Serve, and race the server against the stop timer.
    auto [race_sender, race_receiver] = async::Watch<int>::make(undecided);
    auto race = std::make_shared<Race>(std::move(race_sender));
    // On the runtime, so nothing the runtime owns waits on the serve thread's executor.
    asio::co_spawn(home, run_server(server, race), async::report_fault("server"));
    asio::co_spawn(home, stop_server_on_shutdown(shutdown_receiver, server), async::report_fault("shutdown"));
    asio::co_spawn(home, stop_timer(shutdown_receiver, timeout, race), async::report_fault("stop_timer"));
    auto decided = co_await race_receiver.wait_for([](int w) { return w != undecided; });

    std::expected<void, std::string> result;
    if (decided && *decided == server_finished) {
        std::lock_guard lock(race->mutex);
        if (!race->server_result) result = std::unexpected("gateway server failed: " + race->server_result.error());
    } else {
        server->abandon();  // open connections end with the runtime
    }
    // The signals go back to the host once the race is decided.
    on_stop_flag.reset();
    signals.reset();

    // 14.-15. Detached request work, polled.
    const auto drain_deadline = saturating_deadline(timeout);
    asio::steady_timer poll(serve_executor);
    while (in_flight->load() > 0 && Clock::now() < drain_deadline) {
        poll.expires_after(std::chrono::milliseconds(25));
        boost::system::error_code ec;
        co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // 16. Capture delivery, bounded by the same deadline.
    if (context.drain_capture && !context.drain_capture(drain_deadline)) {
        diagnostics::emit_sentence("capture delivery exceeded the graceful shutdown deadline");
    }
    shutdown->close();
    co_return result;
}

}  // namespace cvn::server
