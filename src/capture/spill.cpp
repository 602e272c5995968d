// Owns the spill directory handle and lock, the part files, and the spill and part writer threads.
#include "capture/spill.hpp"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include "capture/bounds.hpp"
#include "json/reader.hpp"

namespace cvn::capture {

namespace {

// One text for every failing step of SpillBudget::open; the system's error number is not passed
// on.
constexpr std::string_view kDirectoryError = "cannot create capture spill directory";
constexpr std::size_t kThreadStack = 2'097'152;
// The wait starts anew with each message, so the sweep for settled parts runs only after a full
// second without one.
constexpr auto kSweepEvery = std::chrono::seconds(1);

// Shared by every budget in the process. Names carry the process id and this number, so two
// collectors of one process do not pick the same name.
std::atomic<std::uint64_t> g_part_numbers{0};

// Creates every missing component owner-only; an existing directory is accepted as it is.
bool make_directories(const std::string& path) {
    // "/var/x" makes "/var", then "/var/x". EEXIST also lets through a name that is not a
    // directory; for the last component, the O_DIRECTORY open in SpillBudget::open refuses it.
    if (path.empty()) return false;
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string prefix = path.substr(0, at);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Lists through a duplicate because closedir closes the descriptor it was given. The duplicate
// shares its read position with dir_fd, hence the rewind. A file that cannot be removed is
// skipped.
void purge_part_files(int dir_fd) {
    const int listing = ::dup(dir_fd);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (!name.starts_with(kPartFilePrefix) || !json::is_valid_utf8(name)) continue;
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        (void)::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

// Whether `path` names the directory open as `fd`: followed as a link only when `follow` (the
// descriptor's own magic link), so a link put in the configured path's place never counts.
bool same_directory(const std::string& path, int fd, bool follow) noexcept {
    struct stat named {};
    struct stat opened {};
    const int got = follow ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named);
    if (got != 0 || ::fstat(fd, &opened) != 0) return false;
    return S_ISDIR(named.st_mode) && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Loops because write may take only part of the bytes. An interrupted call is tried again; any
// other error, or a write of nothing, ends in false, possibly with some bytes already in the file.
bool write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The directory

std::expected<std::shared_ptr<SpillBudget>, std::string> SpillBudget::open(const records::SpillConfiguration& s) {
    // Opens the directory, then the lock file in it, and purges only while holding the lock
    // exclusively. On a failed step the destructor closes whatever was opened so far.
    std::shared_ptr<SpillBudget> b(new SpillBudget());
    b->directory_ = s.directory;
    b->byte_limit_ = s.maximum_bytes;
    b->queued_limit_ = s.maximum_queued_bytes;
    if (!make_directories(s.directory)) return std::unexpected(std::string(kDirectoryError));
    // The directory itself is never reached through a link; every file is made relative to it.
    b->dir_fd_ = ::open(s.directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (b->dir_fd_ < 0) return std::unexpected(std::string(kDirectoryError));
    b->lock_fd_ = ::openat(b->dir_fd_, std::string(kSpillLockName).c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (b->lock_fd_ < 0) return std::unexpected(std::string(kDirectoryError));
    // Every live collector holds the lock shared; one that gets it exclusively is alone here, so
    // the part files left in the directory belong to no live collector.
    if (::flock(b->lock_fd_, LOCK_EX | LOCK_NB) == 0) {
        purge_part_files(b->dir_fd_);
        b->purged_ = true;
    }
    // Turns an exclusive lock, if one was obtained, into a shared one; otherwise waits while
    // another collector holds it exclusively.
    while (::flock(b->lock_fd_, LOCK_SH) != 0) {
        if (errno != EINTR) return std::unexpected(std::string(kDirectoryError));
    }
    // Sinks read part files by path after the directory's name may have been taken over (renamed
    // away, a link put in its place): through the descriptor a path still reaches this directory.
    const std::string descriptor = "/proc/self/fd/" + std::to_string(b->dir_fd_);
    if (same_directory(descriptor, b->dir_fd_, true)) b->descriptor_path_ = descriptor;
    return b;
}

std::optional<std::string> SpillBudget::opened_path(std::string_view name) const {
    if (!descriptor_path_.empty()) return descriptor_path_ + "/" + std::string(name);
    // Without /proc: the configured path, only while it still names the opened directory.
    if (!same_directory(directory_, dir_fd_, false)) return std::nullopt;
    return (directory_.ends_with('/') ? directory_ : directory_ + "/") + std::string(name);
}

// Each part holds its budget, so the directory stays open and locked until the last part is gone
// too.
SpillBudget::~SpillBudget() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

// The bounds themselves are allowed values. maximum_inflight_bytes has no lower bound; with 0,
// offer_part_job accepts only jobs with an estimate of 0.
bool spill_bounds_hold(const records::SpillConfiguration& s) noexcept {
    constexpr std::uint64_t kGiB = 1'073'741'824;
    return !is_blank(s.directory) && s.maximum_bytes >= 1'048'576 && s.maximum_queued_bytes >= 65'536 &&
           s.maximum_queued_bytes <= kGiB && s.maximum_inflight_bytes <= kGiB && s.part_threshold_bytes >= 4096 &&
           s.part_threshold_bytes <= 67'108'864;
}

// ---------------------------------------------------------------------------------------------
// Parts

SpillPart::SpillPart(std::shared_ptr<SpillBudget> budget, std::uint64_t number)
    : budget_(std::move(budget)), number_(number),
      name_(std::string(kPartFilePrefix) + std::to_string(::getpid()) + "-" + std::to_string(number)) {}

// The file is unlinked before its bytes return to the budget, so the room is not given to another
// part while the name still stands. Unused headroom goes back as well, and borrowed bytes are
// counted here, no longer by the lender.
SpillPart::~SpillPart() {
    std::uint64_t size = 0;
    {
        std::lock_guard lock(mutex_);
        size = size_ + headroom_;
    }
    // Only a file this part made: a name taken already (another collector's live part, a dead
    // process's leftover) belongs to someone else.
    if (created_.load()) (void)::unlinkat(budget_->directory_fd(), name_.c_str(), 0);
    budget_->bytes_in_use.fetch_sub(size);
}

std::string SpillPart::path() const {
    const std::string& dir = budget_->directory();
    return dir.ends_with('/') ? dir + name_ : dir + "/" + name_;
}

// O_EXCL turns a name already in use into an error, and created_ is set only on success, which is
// what entitles the destructor to unlink the file.
int SpillPart::create_file() const noexcept {
    const int fd = ::openat(budget_->directory_fd(), name_.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) created_.store(true);
    return fd;
}

// Reserves before the bytes are written, twice over while headroom is kept. With a limit of 100
// and 50 in use, n = 20 takes 40 and leaves 90 in use; a further n = 10 needs 20 and is refused,
// since 90 > 80. A doubling that would wrap is held at UINT64_MAX.
std::expected<void, std::string> SpillPart::reserve(std::uint64_t n) {
    const std::uint64_t room = headroom_kept_.load() ? n : 0;
    const std::uint64_t total = n > UINT64_MAX - room ? UINT64_MAX : n + room;
    // Compare and swap rather than add and undo: a refused reservation never shows in the count,
    // so neither a reader nor a concurrent reservation sees the budget above its limit.
    std::uint64_t before = budget_->bytes_in_use.load();
    do {
        // The first test keeps the subtraction in the second from wrapping.
        if (total > budget_->byte_limit() || before > budget_->byte_limit() - total) {
            return std::unexpected(std::string(kSpillBudgetExhausted));
        }
    } while (!budget_->bytes_in_use.compare_exchange_weak(before, before + total));
    std::lock_guard lock(mutex_);
    size_ += n;
    headroom_ += room;
    return {};
}

// Moves bytes from the lender's headroom into this part's size. The budget's count does not
// change, as the lender's reserve already took them. A lender with 30 spare, asked for 50, gives
// 30, and the caller must reserve the other 20. The two mutexes are never held together, so parts
// borrowing from each other cannot deadlock.
std::uint64_t SpillPart::borrow(SpillPart& lender, std::uint64_t n) {
    if (&lender == this) return 0;
    std::uint64_t moved = 0;
    {
        std::lock_guard lock(lender.mutex_);
        moved = std::min(n, lender.headroom_);
        lender.headroom_ -= moved;
    }
    std::lock_guard lock(mutex_);
    size_ += moved;
    return moved;
}

// The first outcome stands: once settled, a part keeps its state, so a late finish cannot turn a
// failed part into a complete one.
void SpillPart::settle(PartState outcome) {
    {
        std::lock_guard lock(mutex_);
        if (state_ == PartState::writing) state_ = outcome;
    }
    settled_.notify_all();
}

// A timeout and a failure both come back as not complete; state() tells them apart.
SpillPart::Awaited SpillPart::await(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    settled_.wait_for(lock, wait, [&] { return state_ != PartState::writing; });
    return {state_ == PartState::complete, size_};
}

PartState SpillPart::state() {
    std::lock_guard lock(mutex_);
    return state_;
}

std::uint64_t SpillPart::size() {
    std::lock_guard lock(mutex_);
    return size_;
}

std::shared_ptr<SpillPart> create_spill_part(const std::shared_ptr<SpillBudget>& budget) {
    return std::make_shared<SpillPart>(budget, g_part_numbers.fetch_add(1));
}

// Settles the part as failed. On a part that is already settled it changes nothing but wakes the
// waiters again.
void finish_spill_part(SpillPart& part) { part.settle(PartState::failed); }

PartFileWriter::PartFileWriter(std::shared_ptr<SpillPart> part) : part_(std::move(part)) {
    fd_ = part_->create_file();
    if (fd_ >= 0) buffer_.reserve(kPartBufferBytes);
}

// A writer dropped without finish leaves its buffer unwritten and fails the part, so nobody in
// await waits on a part that has no writer.
PartFileWriter::~PartFileWriter() {
    if (!finished_) {
        if (fd_ >= 0) ::close(fd_);
        part_->settle(PartState::failed);
    }
}

// The buffer is emptied even when the write fails. failed_ is never cleared here, so finish still
// reports the loss.
bool PartFileWriter::flush() noexcept {
    if (!write_all(fd_, buffer_)) failed_ = true;
    buffer_.clear();
    return !failed_;
}

// Room comes first from the lender's headroom, then from the budget, before any byte is written. A
// piece that does not fit in the buffer flushes it first, which keeps the bytes in order; a piece
// of at least a whole buffer then goes straight to the file.
std::expected<void, std::string> PartFileWriter::write(std::string_view bytes) {
    if (!ok()) return std::unexpected(std::string("capture part could not be kept"));
    const std::uint64_t lent = lender_ ? part_->borrow(*lender_, bytes.size()) : 0;
    if (auto r = part_->reserve(bytes.size() - lent); !r) {
        failed_ = true;
        return r;
    }
    // The buffer never grows past kPartBufferBytes, so this subtraction cannot wrap.
    if (bytes.size() > kPartBufferBytes - buffer_.size()) {
        if (!flush()) return std::unexpected(std::string("capture part could not be kept"));
        if (bytes.size() >= kPartBufferBytes) {
            if (!write_all(fd_, bytes)) {
                failed_ = true;
                return std::unexpected(std::string("capture part could not be kept"));
            }
            return {};
        }
    }
    buffer_.append(bytes);
    return {};
}

// Setting finished_ keeps the destructor from closing and settling again. A failed close counts as
// failure because a delayed write error can surface there. The part is settled last, so a waiter
// that sees it complete finds the file written and closed.
bool PartFileWriter::finish() {
    finished_ = true;
    bool complete = fd_ >= 0 && !failed_ && flush();
    if (fd_ >= 0 && ::close(fd_) != 0) complete = false;
    fd_ = -1;
    part_->settle(complete ? PartState::complete : PartState::failed);
    return complete;
}

// ---------------------------------------------------------------------------------------------
// Writer threads

namespace {

thread_local std::string t_thread_name;

}  // namespace

void name_capture_thread(std::string name) {
    // Linux keeps 15 bytes of a thread name (16 with the terminator).
    (void)::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    // Keeps the full name. The system shows "cvn-capture-spill-2" as "cvn-capture-spi", the same
    // for all four spill writers, so only this copy tells them apart.
    t_thread_name = std::move(name);
}

std::string_view capture_thread_name() noexcept { return t_thread_name; }

// The name and body travel in a heap object that the new thread owns once it starts; if creation
// fails, it is freed here. The thread is detached and cannot be joined, so the body must keep
// alive whatever it uses.
bool start_capture_thread(const std::string& name, std::function<void()> body) {
    struct Start {
        std::string name;
        std::function<void()> body;
    };
    auto* start = new Start{name, std::move(body)};
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) {
        delete start;
        return false;
    }
    (void)::pthread_attr_setstacksize(&attr, kThreadStack);
    (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread{};
    const int rc = ::pthread_create(
        &thread, &attr,
        [](void* raw) -> void* {
            std::unique_ptr<Start> s(static_cast<Start*>(raw));
            name_capture_thread(std::move(s->name));
            s->body();
            return nullptr;
        },
        start);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return false;
    }
    return true;
}

namespace {

struct OpenPart {
    std::shared_ptr<SpillPart> part;
    int fd = -1;
    std::string buffer;
};

// Writes out what is buffered (errors ignored) and closes; the file stays until its part goes.
void close_open_part(OpenPart& entry) {
    if (entry.fd < 0) return;
    (void)write_all(entry.fd, entry.buffer);
    ::close(entry.fd);
    entry.fd = -1;
}

}  // namespace

// Holds no budget of its own: a collector's directory lock goes with the collector, not with
// a writer that has yet to notice its queue is gone.
void run_spill_writer(OfferQueue<SpillMessage>& queue) {
    // The files this writer has open, by part name. PartStore sends all messages of a part to one
    // writer, so the table belongs to this thread alone and needs no lock.
    std::map<std::string, OpenPart> table;
    auto remove = [&](const std::string& name) {
        auto it = table.find(name);
        if (it == table.end()) return;
        close_open_part(it->second);
        table.erase(it);
    };
    for (;;) {
        SpillMessage m;
        const auto got = queue.take(m, std::chrono::steady_clock::now() + kSweepEvery);
        if (got == OfferQueue<SpillMessage>::Take::timeout) {
            // Parts settled elsewhere (a stream that gave up) free their files here.
            for (auto it = table.begin(); it != table.end();) {
                if (it->second.part->state() != PartState::writing) {
                    close_open_part(it->second);
                    it = table.erase(it);
                } else {
                    ++it;
                }
            }
            continue;
        }
        if (got == OfferQueue<SpillMessage>::Take::disconnected) break;
        SpillPart& part = *m.part;
        switch (m.kind) {
            case SpillMessage::Kind::open: {
                // The part may have been settled while this message was queued; then no file is
                // made.
                if (part.state() != PartState::writing) break;
                const int fd = part.create_file();
                if (fd < 0) {
                    finish_spill_part(part);
                    break;
                }
                remove(part.name());
                OpenPart entry{m.part, fd, {}};
                entry.buffer.reserve(kPartBufferBytes);
                table.emplace(part.name(), std::move(entry));
                break;
            }
            case SpillMessage::Kind::data: {
                const std::string_view bytes = m.bytes ? std::string_view(*m.bytes) : std::string_view();
                // Done ahead of the exits below, so bytes that are then dropped leave the queued
                // count too.
                part.budget()->queued_bytes.fetch_sub(bytes.size());
                if (part.state() != PartState::writing) {
                    remove(part.name());
                    break;
                }
                // Once one piece has been left out, later ones are dropped as well, so the file
                // stays an unbroken beginning of the data.
                if (part.incomplete.load()) break;
                auto it = table.find(part.name());
                if (it == table.end()) {
                    finish_spill_part(part);
                    break;
                }
                // A refused reservation does not fail the part: the file keeps what it has and can
                // still settle as complete, with incomplete telling readers that it was cut short.
                if (!part.reserve(bytes.size())) {
                    part.incomplete.store(true);
                    break;
                }
                OpenPart& entry = it->second;
                bool ok = true;
                if (bytes.size() > kPartBufferBytes - entry.buffer.size()) {
                    ok = write_all(entry.fd, entry.buffer);
                    entry.buffer.clear();
                    if (ok && bytes.size() >= kPartBufferBytes) {
                        ok = write_all(entry.fd, bytes);
                    } else if (ok) {
                        entry.buffer.append(bytes);
                    }
                } else {
                    entry.buffer.append(bytes);
                }
                if (!ok) {
                    remove(part.name());
                    finish_spill_part(part);
                }
                break;
            }
            case SpillMessage::Kind::finish: {
                // Set before the part is settled, so whoever wakes on the outcome can already see
                // that data is missing.
                if (m.incomplete) part.incomplete.store(true);
                // Stays failed when no file is open for the part, or when the last write or the
                // close fails.
                PartState outcome = PartState::failed;
                auto it = table.find(part.name());
                if (it != table.end()) {
                    const bool written = write_all(it->second.fd, it->second.buffer);
                    const bool closed = ::close(it->second.fd) == 0;
                    it->second.fd = -1;
                    table.erase(it);
                    if (written && closed) outcome = PartState::complete;
                }
                part.settle(outcome);
                break;
            }
        }
    }
    for (auto& [name, entry] : table) close_open_part(entry);
}

// All part writers take from one queue, and a job runs outside the take call, so a slow job holds
// up only its own thread. Waits without a deadline and ends on anything other than an item.
void run_part_writer(std::shared_ptr<OfferQueue<PartJob>> queue) {
    for (;;) {
        PartJob job;
        if (queue->take(job, std::nullopt) != OfferQueue<PartJob>::Take::item) return;
        job();
    }
}

// Each spill writer gets its own queue, which keeps a part's messages in order, while the part
// writers share one. On failure the store and the senders made so far go away with the return;
// threads already running keep their queues alive through the captured pointers.
std::expected<std::shared_ptr<PartStore>, std::string> PartStore::start(std::shared_ptr<SpillBudget> budget,
                                                                        const records::SpillConfiguration& s) {
    std::shared_ptr<PartStore> store(new PartStore());
    store->budget_ = budget;
    store->part_threshold_bytes_ = s.part_threshold_bytes;
    store->maximum_inflight_bytes_ = s.maximum_inflight_bytes;
    for (int i = 0; i < 4; ++i) {
        auto queue = std::make_shared<OfferQueue<SpillMessage>>(kSpillQueueCapacity);
        store->spill_senders_[i] = std::make_unique<QueueSender<SpillMessage>>(queue);
        if (!start_capture_thread("cvn-capture-spill-" + std::to_string(i),
                                  [queue] { run_spill_writer(*queue); })) {
            return std::unexpected(std::string("cannot start capture spill writer"));
        }
    }
    auto jobs = std::make_shared<OfferQueue<PartJob>>(kSpillQueueCapacity);
    store->job_sender_ = std::make_unique<QueueSender<PartJob>>(jobs);
    for (int k = 0; k < 4; ++k) {
        if (!start_capture_thread("cvn-capture-part-" + std::to_string(k), [jobs] { run_part_writer(jobs); })) {
            return std::unexpected(std::string("cannot start capture part writer"));
        }
    }
    return store;
}

// Part 6 goes to writer 6 % 4 = 2 for each of its messages. A returned message was not queued and
// is the caller's again.
std::optional<SpillMessage> PartStore::offer_spill(SpillMessage message) {
    const std::size_t writer = message.part ? message.part->number() % 4 : 0;
    return spill_senders_[writer]->offer(std::move(message));
}

// Charges the estimate before offering the job and takes it back if the queue refuses. The first
// comparison catches a sum that wraps; with a limit of 100 and 80 in flight, an estimate of 30 is
// turned down. After a true result the charge stays until release_part_job is called with the same
// estimate.
bool PartStore::offer_part_job(std::uint64_t estimate, PartJob job) {
    std::uint64_t current = budget_->part_job_bytes.load();
    do {
        if (current + estimate < current || current + estimate > maximum_inflight_bytes_) return false;
    } while (!budget_->part_job_bytes.compare_exchange_weak(current, current + estimate));
    if (job_sender_->offer(std::move(job))) {
        release_part_job(estimate);
        return false;
    }
    return true;
}

void PartStore::release_part_job(std::uint64_t estimate) noexcept { budget_->part_job_bytes.fetch_sub(estimate); }

}  // namespace cvn::capture
