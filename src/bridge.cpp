// The control-plane bridge: call path, worker threads and close.
#include "bridge.hpp"

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "async/spawn.hpp"
#include "python/gil.hpp"
#include "python/ref.hpp"

namespace cvn {

namespace {

using python::PyRef;
using Channel = ControlPlaneBridge::Channel;

constexpr std::size_t kWorkerStackBytes = 2 * 1024 * 1024;
constexpr std::string_view kThreadNamePrefix = "gateway-bridge-";
// Linux keeps 15 bytes of a thread name (16 with the terminator).
constexpr std::size_t kKernelNameBytes = 15;

thread_local std::string t_thread_name;

// The receiving end, shared by every worker: one of them waits on the channel, the others on
// this mutex, so each job is taken exactly once and in sending order.
struct SharedReceiver {
    std::mutex mutex;
    Channel::Receiver receiver;
};

struct WorkerStart {
    std::shared_ptr<SharedReceiver> receiver;
    PyRef control_plane;
    std::size_t index = 0;
};

void name_this_thread(std::size_t index) {
    t_thread_name = std::string(kThreadNamePrefix) + std::to_string(index);
    const std::string kernel_name = t_thread_name.substr(0, kKernelNameBytes);
    pthread_setname_np(pthread_self(), kernel_name.c_str());
}

// Takes and drops the raised exception, if any, without printing it.
void discard_exception() noexcept { Py_XDECREF(PyErr_GetRaisedException()); }

// The UTF-8 text of a str (or subclass); nothing when it is not one or has no UTF-8 form.
std::optional<std::string> utf8_of(PyObject* object) {
    if (object == nullptr || !PyUnicode_Check(object)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) {
        discard_exception();
        return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
}

// What a raised exception tells the client: its public_error_json when usable.
PublicError reply_for_exception(PyRef exception) {
    PyRef attribute = PyRef::steal(PyObject_GetAttrString(exception.get(), "public_error_json"));
    if (!attribute) {
        discard_exception();
        return build_internal_public_error();
    }
    auto text = utf8_of(attribute.get());
    if (!text) return build_internal_public_error();
    auto error = read_public_error_json(*text);
    if (!error) return build_internal_public_error();
    return std::move(*error);
}

// Calls `method(argument)` on the control plane; the lock is held.
PyRef call_method(PyObject* control_plane, std::string_view method, std::string_view argument) {
    PyRef name = PyRef::steal(PyUnicode_FromStringAndSize(method.data(), static_cast<Py_ssize_t>(method.size())));
    if (!name) return {};
    PyRef arg = PyRef::steal(PyUnicode_FromStringAndSize(argument.data(), static_cast<Py_ssize_t>(argument.size())));
    if (!arg) return {};
    // The slot before the arguments may be borrowed by the callee (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* slots[3] = {nullptr, control_plane, arg.get()};
    return PyRef::steal(PyObject_VectorcallMethod(name.get(), slots + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

ControlPlaneReply run_job(PyObject* control_plane, ControlPlaneCall& job) {
    PyRef result;
    {
        std::string argument = std::move(job.argument);
        result = call_method(control_plane, job.method, argument);
    }  // the argument text goes as soon as the call is made
    if (result) {
        if (auto text = utf8_of(result.get())) return std::move(*text);
        return std::unexpected(build_internal_public_error());
    }
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    if (!exception) return std::unexpected(build_internal_public_error());
    return std::unexpected(reply_for_exception(std::move(exception)));
}

// The worker loop; the lock is held except while waiting for a job.
void run_bridge_worker(SharedReceiver& shared, PyObject* control_plane) {
    for (;;) {
        ControlPlaneCall job;
        bool taken = false;
        {
            python::GilRelease unlocked;
            std::lock_guard lock(shared.mutex);
            auto next = shared.receiver.receive_blocking();
            if (next) {
                job = std::move(*next);
                taken = true;
            }
        }
        if (!taken) break;  // channel closed and drained
        try {
            ControlPlaneReply reply = run_job(control_plane, job);
            job.reply.send(std::move(reply));  // discarded when the caller has gone
        } catch (...) {
            // Out of memory or a fault: the caller still hears back, through the dropped slot.
            async::report_exception("bridge_call", std::current_exception());
            if (PyErr_Occurred() != nullptr) discard_exception();
        }
        job.reply = {};  // an unsent slot tells the caller now
        job.permit.release();
    }
    PyRef result = call_method(control_plane, "close_thread_resources", "{}");
    if (!result) discard_exception();
}

void bridge_worker_main(std::unique_ptr<WorkerStart> start) {
    name_this_thread(start->index);
    python::GilAcquire attached;
    try {
        run_bridge_worker(*start->receiver, start->control_plane.get());
    } catch (...) {
        async::report_exception("bridge_worker", std::current_exception());
        if (PyErr_Occurred() != nullptr) discard_exception();
    }
    start->control_plane.reset();  // while the lock is still held
    start->receiver.reset();
}

void* worker_entry(void* raw) {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(raw));
    try {
        bridge_worker_main(std::move(start));
    } catch (...) {
        async::report_exception("bridge_worker", std::current_exception());
    }
    return nullptr;
}

// Starts one worker thread; the OS error code on failure (`start` is then still ours).
int spawn_worker(std::unique_ptr<WorkerStart>& start, pthread_t& handle) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
    int rc = pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    if (rc == 0) rc = pthread_create(&handle, &attr, worker_entry, start.get());
    pthread_attr_destroy(&attr);
    if (rc == 0) static_cast<void>(start.release());  // the thread owns it now
    return rc;
}

}  // namespace

std::string BridgeStartError::message() const {
    return "failed to start bridge worker " + std::to_string(index) + ": " + description;
}

std::string_view current_thread_name() noexcept { return t_thread_name; }

ControlPlaneBridge::ControlPlaneBridge(std::size_t workers, Channel::Sender sender, std::vector<pthread_t> handles,
                                       metrics::GatewayMetrics& metrics)
    : worker_count_(workers),
      permits_(workers),
      sender_(std::move(sender)),
      workers_(std::move(handles)),
      metrics_(metrics) {}

std::expected<std::shared_ptr<ControlPlaneBridge>, BridgeStartError> ControlPlaneBridge::start(
    PyObject* control_plane, std::uint64_t callback_permits, metrics::GatewayMetrics& metrics) {
    const std::size_t n = bridge_worker_count(callback_permits);
    // Capacity n: every queued job holds one of the n permits, so a send never finds it full.
    auto [sender, receiver] = Channel::make(n);
    auto shared = std::make_shared<SharedReceiver>();
    shared->receiver = std::move(receiver);

    std::vector<pthread_t> handles;
    handles.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto start = std::make_unique<WorkerStart>();
        start->receiver = shared;
        start->control_plane = PyRef::borrow(control_plane);
        start->index = i;
        pthread_t handle{};
        if (int rc = spawn_worker(start, handle); rc != 0) {
            // The started workers see the channel close and end by themselves.
            for (pthread_t started : handles) pthread_detach(started);
            return std::unexpected(BridgeStartError{i, std::system_category().message(rc)});
        }
        handles.push_back(handle);
    }
    return std::shared_ptr<ControlPlaneBridge>(
        new ControlPlaneBridge(n, std::move(sender), std::move(handles), metrics));
}

ControlPlaneBridge::~ControlPlaneBridge() {
    {
        std::optional<Channel::Sender> sender;
        {
            std::lock_guard lock(sender_mutex_);
            sender.swap(sender_);
        }
    }
    std::vector<pthread_t> workers;
    {
        std::lock_guard lock(workers_mutex_);
        workers.swap(workers_);
    }
    if (workers.empty()) return;
    // The workers need the interpreter lock for their last jobs and close_thread_resources.
    std::optional<python::GilRelease> unlocked;
    if (python::gil_held_here()) unlocked.emplace();
    for (pthread_t worker : workers) pthread_join(worker, nullptr);
}

boost::asio::awaitable<ControlPlaneReply> call_control_plane(std::shared_ptr<ControlPlaneBridge> bridge,
                                                             std::string_view method, std::string argument) {
    auto permit = co_await bridge->permits_.acquire();
    if (!permit) co_return std::unexpected(build_internal_public_error());
    const auto started = std::chrono::steady_clock::now();
    auto [reply_sender, reply] = async::OneShot<ControlPlaneReply>::make();
    {
        std::lock_guard lock(bridge->sender_mutex_);
        if (!bridge->sender_) co_return std::unexpected(build_internal_public_error());
        ControlPlaneCall job{method, std::move(argument), std::move(*permit), std::move(reply_sender)};
        if (!bridge->sender_->try_send(std::move(job))) co_return std::unexpected(build_internal_public_error());
    }
    auto answer = co_await reply.receive();
    if (!answer && answer.error() == async::WaitError::cancelled) {
        // The caller stopped waiting; the job runs on and its reply is discarded.
        co_return std::unexpected(build_internal_public_error());
    }
    bridge->metrics_.bridge_call_ms.record(started);
    if (!answer) co_return std::unexpected(build_internal_public_error());
    co_return std::move(*answer);
}

}  // namespace cvn
