// The spill directory of a batched collector: its byte budget, the part files in it, the four
// spill writers that append streamed bodies to part files and the four part writers that run
// one-shot part jobs. Python-free; shared by the collector, its delivery worker and the split.
//
// The directory is opened once (never through a link) and every file is created relative to it,
// exclusively, owner-only and without following links. A lock file in the directory tells live
// collectors apart: only a collector that finds no other one alive purges leftover part files.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "records/capture_config.hpp"

namespace cvn::capture {

inline constexpr std::string_view kSpillBudgetExhausted = "capture spill budget exhausted";
inline constexpr std::string_view kPartFilePrefix = "cvn-capture-";
inline constexpr std::string_view kSpillLockName = "cvn-capture.lock";
inline constexpr std::size_t kPartBufferBytes = 1'048'576;
inline constexpr std::size_t kSpillQueueCapacity = 65'536;

// One spill directory: the open directory, the lock that marks this collector alive in it, and
// the counters of its bytes.
class SpillBudget {
public:
    // Creates the directory (missing parts owner-only), takes the lock and, when no other
    // collector holds it, removes leftover part files. Errors: the fixed directory message.
    static std::expected<std::shared_ptr<SpillBudget>, std::string> open(const records::SpillConfiguration& settings);
    ~SpillBudget();
    SpillBudget(const SpillBudget&) = delete;
    SpillBudget& operator=(const SpillBudget&) = delete;

    [[nodiscard]] const std::string& directory() const noexcept { return directory_; }
    [[nodiscard]] int directory_fd() const noexcept { return dir_fd_; }
    // A path to `name` in the directory this budget opened, whatever its configured path names
    // now: through the open descriptor where the process can name it (/proc/self/fd), else the
    // configured path while it still names that directory; nothing when neither holds.
    [[nodiscard]] std::optional<std::string> opened_path(std::string_view name) const;
    [[nodiscard]] std::uint64_t byte_limit() const noexcept { return byte_limit_; }
    [[nodiscard]] std::uint64_t queued_limit() const noexcept { return queued_limit_; }
    // True when this collector found the directory free and purged it.
    [[nodiscard]] bool purged() const noexcept { return purged_; }

    std::atomic<std::uint64_t> bytes_in_use{0};
    std::atomic<std::uint64_t> queued_bytes{0};
    std::atomic<std::uint64_t> part_job_bytes{0};

private:
    SpillBudget() = default;
    std::string directory_;
    int dir_fd_ = -1;
    int lock_fd_ = -1;
    // "/proc/self/fd/N" when it names the opened directory; empty otherwise.
    std::string descriptor_path_;
    std::uint64_t byte_limit_ = 0;
    std::uint64_t queued_limit_ = 0;
    bool purged_ = false;
};

enum class PartState : std::uint8_t { writing = 0, complete = 1, failed = 2 };

// One part file. The file is created by whoever writes the part; the last reference removes it
// and gives its bytes back to the budget.
class SpillPart {
public:
    SpillPart(std::shared_ptr<SpillBudget> budget, std::uint64_t number);
    ~SpillPart();
    SpillPart(const SpillPart&) = delete;
    SpillPart& operator=(const SpillPart&) = delete;

    [[nodiscard]] std::uint64_t number() const noexcept { return number_; }
    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    // The directory joined with the file name.
    [[nodiscard]] std::string path() const;
    // The path a sink is handed: one that reaches the file this part wrote (SpillBudget::opened_path).
    [[nodiscard]] std::optional<std::string> opened_path() const { return budget_->opened_path(name_); }
    [[nodiscard]] const std::shared_ptr<SpillBudget>& budget() const noexcept { return budget_; }
    // Creates the file for writing: exclusive, 0600, never through a link. -1 on failure, and
    // then the file of that name, if any, is not this part's: its release leaves it alone.
    [[nodiscard]] int create_file() const noexcept;

    // Reserves n bytes of the budget for this part; "capture spill budget exhausted" when full.
    std::expected<void, std::string> reserve(std::uint64_t n);
    // Settles the state once (a settled state stays) and wakes every waiter.
    void settle(PartState outcome);
    // Waits while the part is being written, at most `wait`; whether it is complete, and its size.
    struct Awaited {
        bool complete = false;
        std::uint64_t size = 0;
    };
    Awaited await(std::chrono::milliseconds wait);
    [[nodiscard]] PartState state();
    [[nodiscard]] std::uint64_t size();
    // A part read back into new parts later (a spilled response) reserves as much again as it
    // writes: its headroom, which those parts borrow, so they can be written beside it however
    // full the budget is. Set before the first byte.
    void keep_headroom() noexcept { headroom_kept_.store(true); }
    // Moves up to n bytes of `lender`'s headroom into this part's size; the count moved.
    std::uint64_t borrow(SpillPart& lender, std::uint64_t n);

    std::atomic<bool> incomplete{false};

private:
    std::shared_ptr<SpillBudget> budget_;
    std::uint64_t number_;
    std::string name_;
    std::mutex mutex_;
    std::condition_variable settled_;
    PartState state_ = PartState::writing;
    std::uint64_t size_ = 0;
    std::atomic<bool> headroom_kept_{false};
    std::uint64_t headroom_ = 0;
    mutable std::atomic<bool> created_{false};
};

// One part of a split record: the file, its size and its kind.
struct SplitPart {
    std::shared_ptr<SpillPart> part;
    std::uint64_t size = 0;
    bool frames = false;  // "frames" (JSON Lines) rather than "json"
};

// A new part of the budget's directory; no file yet. Numbers are process-wide, so two collectors
// of one process sharing a directory never pick the same name.
[[nodiscard]] std::shared_ptr<SpillPart> create_spill_part(const std::shared_ptr<SpillBudget>& budget);
// Marks a part failed unless settled; wakes its waiters.
void finish_spill_part(SpillPart& part);

// Writes one part file through a 1 MiB buffer, reserving every byte before it is accepted.
class PartFileWriter {
public:
    explicit PartFileWriter(std::shared_ptr<SpillPart> part);
    ~PartFileWriter();
    PartFileWriter(const PartFileWriter&) = delete;
    PartFileWriter& operator=(const PartFileWriter&) = delete;

    [[nodiscard]] bool ok() const noexcept { return fd_ >= 0 && !failed_; }
    // Bytes are charged to `lender`'s headroom first, then to the budget.
    void borrow_from(std::shared_ptr<SpillPart> lender) noexcept { lender_ = std::move(lender); }
    std::expected<void, std::string> write(std::string_view bytes);
    // Writes out and closes; settles the part complete or failed. Returns whether it is complete.
    bool finish();

private:
    bool flush() noexcept;
    std::shared_ptr<SpillPart> part_;
    std::shared_ptr<SpillPart> lender_;
    int fd_ = -1;
    std::string buffer_;
    bool failed_ = false;
    bool finished_ = false;
};

// A bounded queue with one consumer. Offers never wait; the queue disconnects once every sender
// handle is gone and it is empty.
template <class T>
class OfferQueue {
public:
    explicit OfferQueue(std::size_t capacity) : capacity_(capacity) {}

    // Hands the value back when the queue is full or disconnected.
    std::optional<T> offer(T value) {
        {
            std::lock_guard lock(mutex_);
            if (senders_ == 0 || items_.size() >= capacity_) return std::optional<T>(std::move(value));
            items_.push_back(std::move(value));
        }
        ready_.notify_one();
        return std::nullopt;
    }
    enum class Take : std::uint8_t { item, timeout, disconnected };
    // Waits until `until` (none: without a deadline).
    Take take(T& out, std::optional<std::chrono::steady_clock::time_point> until) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!items_.empty()) {
                out = std::move(items_.front());
                items_.pop_front();
                return Take::item;
            }
            if (senders_ == 0) return Take::disconnected;
            if (!until) {
                ready_.wait(lock);
            } else if (ready_.wait_until(lock, *until) == std::cv_status::timeout && items_.empty()) {
                return senders_ == 0 ? Take::disconnected : Take::timeout;
            }
        }
    }
    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void drop_sender() {
        {
            std::lock_guard lock(mutex_);
            --senders_;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    std::size_t capacity_;
    std::size_t senders_ = 0;
};

// One message of a spill writer: Open, then Data, then Finish, all for one part.
struct SpillMessage {
    enum class Kind : std::uint8_t { open, data, finish };
    Kind kind = Kind::open;
    bool incomplete = false;
    std::shared_ptr<SpillPart> part;
    std::shared_ptr<const std::string> bytes;
};

using PartJob = std::function<void()>;

// A sending end of a queue; the last one disconnects it.
template <class T>
class QueueSender {
public:
    explicit QueueSender(std::shared_ptr<OfferQueue<T>> queue) : queue_(std::move(queue)) { queue_->add_sender(); }
    ~QueueSender() { queue_->drop_sender(); }
    QueueSender(const QueueSender&) = delete;
    QueueSender& operator=(const QueueSender&) = delete;
    std::optional<T> offer(T value) { return queue_->offer(std::move(value)); }

private:
    std::shared_ptr<OfferQueue<T>> queue_;
};

// A batched collector's handle on its spill machinery. Its release disconnects the writers'
// queues (each ends once every sender is gone).
class PartStore {
public:
    // Starts the four spill writers and the four part writers (detached).
    static std::expected<std::shared_ptr<PartStore>, std::string> start(std::shared_ptr<SpillBudget> budget,
                                                                        const records::SpillConfiguration& settings);

    [[nodiscard]] const std::shared_ptr<SpillBudget>& budget() const noexcept { return budget_; }
    [[nodiscard]] std::uint64_t part_threshold_bytes() const noexcept { return part_threshold_bytes_; }
    [[nodiscard]] std::uint64_t maximum_inflight_bytes() const noexcept { return maximum_inflight_bytes_; }

    // The writer of a part is fixed by its number (n mod 4). Hands the message back when refused.
    std::optional<SpillMessage> offer_spill(SpillMessage message);
    // Charges `estimate` to the part job bytes within maximum_inflight_bytes and offers the job;
    // false (nothing charged) when it does not fit or the queue refuses it. The job must give the
    // estimate back with `release_part_job` when it ends.
    bool offer_part_job(std::uint64_t estimate, PartJob job);
    void release_part_job(std::uint64_t estimate) noexcept;

private:
    PartStore() = default;
    std::shared_ptr<SpillBudget> budget_;
    std::uint64_t part_threshold_bytes_ = 0;
    std::uint64_t maximum_inflight_bytes_ = 0;
    std::unique_ptr<QueueSender<SpillMessage>> spill_senders_[4];
    std::unique_ptr<QueueSender<PartJob>> job_sender_;
};

// The spill settings' own bounds.
[[nodiscard]] bool spill_bounds_hold(const records::SpillConfiguration& settings) noexcept;

// Thread bodies, exposed for tests: each returns when its queue disconnects.
void run_spill_writer(OfferQueue<SpillMessage>& queue);
void run_part_writer(std::shared_ptr<OfferQueue<PartJob>> queue);

// Starts a detached thread named `name` with a 2 MiB stack; false when it cannot be started.
bool start_capture_thread(const std::string& name, std::function<void()> body);
// Names the calling thread: the kernel keeps 15 bytes, capture_thread_name() the whole name.
void name_capture_thread(std::string name);
// The calling thread's full name when the capture side named it, else empty. For diagnostics.
[[nodiscard]] std::string_view capture_thread_name() noexcept;

}  // namespace cvn::capture
