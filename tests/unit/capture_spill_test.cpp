/*
 * Exercises the disk side of capture: a byte budget opened on a directory, parts charged to it,
 * and the writers that fill them. Tests open a budget on a temporary directory, create parts from
 * it and settle them through queued open, data and finish messages, through a PartFileWriter, or
 * directly. A part's reserved bytes and the file it made last until its final handle goes, so
 * tests drop handles in a chosen order and then look at the counters and the directory. Thread
 * names and the offer queue under the writer are checked on their own.
 */
#include "capture/spill.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace cvn::capture {
namespace {

namespace fs = std::filesystem;

// A private directory, removed with its contents at scope end. Declare it before budgets and
// parts, so that it is destroyed after them.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp fills in the XXXXXX in place and returns the same buffer, so the pattern has to
        // be a mutable string, and its text is copied into path before it goes.
        std::string pattern = (fs::temp_directory_path() / "cvn-spill-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error_code overload reports a failed removal there and does not throw it out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// The values are matched by position. Tests vary only the directory and the byte limit, which
// defaults to 1048576.
records::SpillConfiguration settings(const fs::path& dir, std::uint64_t maximum_bytes = 1 << 20) {
    return {dir.string(), maximum_bytes, 1 << 16, 1 << 20, 4096};
}

// The ASSERT macros need a function returning void, so a failed open is recorded with EXPECT and
// comes back as null for the caller to assert on.
std::shared_ptr<SpillBudget> open_budget(const records::SpillConfiguration& s) {
    auto b = SpillBudget::open(s);
    EXPECT_TRUE(b) << (b ? "" : b.error());
    return b ? *b : nullptr;
}

// lstat describes a link itself and not its target, and the mask leaves just the permission bits.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(SpillDirectory, MissingComponentsAreCreatedOwnerOnlyAndFilesExclusivelyWithoutLinks) {
    TempDir tmp;
    // Neither level exists yet, so opening the budget has to create both.
    const fs::path dir = tmp.path / "a" / "b";
    auto budget = open_budget(settings(dir));
    ASSERT_TRUE(budget);
    EXPECT_EQ(mode_of(tmp.path / "a"), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);

    // A new part has a path but no file. create_file makes the file and returns a descriptor,
    // which the test closes.
    auto part = create_spill_part(budget);
    const int fd = part->create_file();
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(mode_of(part->path()), 0600u);
    EXPECT_LT(part->create_file(), 0) << "a second creation of the same name must fail";

    // A link planted under the next part's name is never followed.
    auto planted = create_spill_part(budget);
    const fs::path victim = tmp.path / "victim";
    touch(victim);
    fs::create_symlink(victim, planted->path());
    EXPECT_LT(planted->create_file(), 0);
    // The byte written by touch is still there, so the refused creation neither truncated the
    // target nor wrote through the link.
    EXPECT_EQ(read_file(victim), "x");
}

TEST(SpillDirectory, ALinkedOrFileDirectoryIsRefused) {
    TempDir tmp;
    fs::create_directory(tmp.path / "real");
    fs::create_directory_symlink(tmp.path / "real", tmp.path / "link");
    touch(tmp.path / "file");
    for (const char* name : {"link", "file"}) {
        // The link is refused even though it points at a real directory.
        auto b = SpillBudget::open(settings(tmp.path / name));
        ASSERT_FALSE(b) << name;
        EXPECT_EQ(b.error(), "cannot create capture spill directory");
    }
}

TEST(SpillDirectory, OnlyACollectorAloneInTheDirectoryPurgesLeftovers) {
    TempDir tmp;
    const fs::path dir = tmp.path / "spill";
    fs::create_directory(dir);
    // The purge takes plain files whose names start with cvn-capture-, even with nothing after the
    // prefix. A file with another name and a directory with the prefix both stay.
    touch(dir / "cvn-capture-1-5");
    touch(dir / "cvn-capture-");
    touch(dir / "other.txt");
    fs::create_directory(dir / "cvn-capture-dir");

    auto first = open_budget(settings(dir));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->purged());
    EXPECT_FALSE(fs::exists(dir / "cvn-capture-1-5"));
    EXPECT_FALSE(fs::exists(dir / "cvn-capture-"));
    EXPECT_TRUE(fs::exists(dir / "other.txt"));
    EXPECT_TRUE(fs::is_directory(dir / "cvn-capture-dir"));

    auto part = create_spill_part(first);
    ::close(part->create_file());
    // A second collector on the same directory leaves the live one's files alone.
    auto second = open_budget(settings(dir));
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->purged());
    EXPECT_TRUE(fs::exists(part->path()));

    // Once both are gone, the next collector is alone and purges what they left.
    touch(dir / "cvn-capture-9-9");
    part.reset();
    // Both budgets must be gone before the next open, or the third would not be alone and would
    // skip the purge.
    first.reset();
    second.reset();
    auto third = open_budget(settings(dir));
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->purged());
    EXPECT_FALSE(fs::exists(dir / "cvn-capture-9-9"));
}

TEST(SpillBudgetTest, ReservationsStopAtTheLimitAndTheLastReferenceGivesThemBack) {
    TempDir tmp;
    auto budget = open_budget(settings(tmp.path, 100));
    ASSERT_TRUE(budget);
    auto a = create_spill_part(budget);
    auto b = create_spill_part(budget);
    ::close(a->create_file());
    // 60 + 40 reaches the limit of 100 exactly, which is allowed. One byte more is refused, and
    // the refusal changes neither the total nor b's size.
    ASSERT_TRUE(a->reserve(60));
    ASSERT_TRUE(b->reserve(40));
    auto refused = b->reserve(1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "capture spill budget exhausted");
    EXPECT_EQ(budget->bytes_in_use.load(), 100u);
    EXPECT_EQ(b->size(), 40u);

    // The path is copied out because the part is gone by the time its file is looked for.
    const std::string path = a->path();
    auto second_handle = a;
    a.reset();
    EXPECT_TRUE(fs::exists(path)) << "a part lives while any handle does";
    second_handle.reset();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(budget->bytes_in_use.load(), 40u);
    // b never created a file, yet its 40 reserved bytes still come back.
    b.reset();
    EXPECT_EQ(budget->bytes_in_use.load(), 0u);
}

TEST(SpillPartTest, SettlesOnceAndWakesWaiters) {
    TempDir tmp;
    auto budget = open_budget(settings(tmp.path));
    auto part = create_spill_part(budget);
    EXPECT_FALSE(part->await(std::chrono::milliseconds(0)).complete);
    std::thread settle([&] { part->settle(PartState::complete); });
    // The result must be the same whether the other thread settles the part before or after this
    // wait begins. The 30 seconds are only a ceiling.
    EXPECT_TRUE(part->await(std::chrono::seconds(30)).complete);
    settle.join();
    finish_spill_part(*part);
    EXPECT_EQ(part->state(), PartState::complete) << "a settled part stays settled";
}

// Runs the spill writer's loop on its own thread for one test. The destructor has to join that
// thread, since destroying a joinable std::thread ends the program.
struct SpillWriterFixture {
    TempDir tmp;
    std::shared_ptr<SpillBudget> budget;
    // The longest stream sent here is five messages (open, three data, finish), so 64 places leave
    // no reason for a refusal.
    std::shared_ptr<OfferQueue<SpillMessage>> queue = std::make_shared<OfferQueue<SpillMessage>>(64);
    std::unique_ptr<QueueSender<SpillMessage>> sender = std::make_unique<QueueSender<SpillMessage>>(queue);
    std::thread writer;

    explicit SpillWriterFixture(std::uint64_t limit = 1 << 20) {
        budget = open_budget(settings(tmp.path, limit));
        // The lambda holds its own shared_ptr, so the queue lives as long as the loop that reads
        // it.
        writer = std::thread([q = queue] { run_spill_writer(*q); });
    }
    ~SpillWriterFixture() {
        // Dropping the sender disconnects the queue and lets the loop end. Joining first would
        // leave the writer waiting for more messages.
        sender.reset();
        writer.join();
    }
    void send(SpillMessage::Kind kind, const std::shared_ptr<SpillPart>& part, std::string bytes = {},
              bool incomplete = false) {
        // Bytes are counted before the offer because the writer takes them off again. Counting
        // afterwards could let it subtract bytes not yet added.
        if (kind == SpillMessage::Kind::data) budget->queued_bytes.fetch_add(bytes.size());
        auto chunk = std::make_shared<const std::string>(std::move(bytes));
        // offer hands a refused message back, so an empty result means it was accepted.
        EXPECT_FALSE(sender->offer(SpillMessage{kind, incomplete, part, chunk}));
    }
};

TEST(SpillWriter, StreamsOfOnePartEndCompleteOrFailedAsTheirMessagesSay) {
    using K = SpillMessage::Kind;
    struct Case {
        const char* name;
        bool open;
        std::vector<std::string> chunks;
        // Sent with the finish message, it says that bytes were lost before they reached the
        // writer.
        bool finish_incomplete;
        std::uint64_t limit;
        PartState state;
        bool incomplete;
        std::string contents;
    };
    const std::string big(kPartBufferBytes, 'b');
    // In the budget row the limit is 4: "abc" fits, "de" would make 5 and is refused, and "f" is
    // dropped too although one byte is free. The file thus stays an unbroken prefix of the stream,
    // and the part ends complete with its incomplete flag set.
    const Case cases[] = {
        {"whole stream", true, {"ab", "cd"}, false, 1 << 20, PartState::complete, false, "abcd"},
        {"a chunk of the buffer's size bypasses it", true, {"a", big}, false, 4 << 20, PartState::complete, false,
         "a" + big},
        {"budget runs out mid-stream", true, {"abc", "de", "f"}, false, 4, PartState::complete, true, "abc"},
        {"the sender lost bytes", true, {"ab"}, true, 1 << 20, PartState::complete, true, "ab"},
        {"data without an open file", false, {"ab"}, false, 1 << 20, PartState::failed, false, ""},
        {"finish without an open file", false, {}, false, 1 << 20, PartState::failed, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpillWriterFixture f(c.limit);
        auto part = create_spill_part(f.budget);
        if (c.open) f.send(K::open, part);
        for (const std::string& chunk : c.chunks) f.send(K::data, part, chunk);
        f.send(K::finish, part, {}, c.finish_incomplete);
        // The result is ignored because rows may end complete or failed, and the state below tells
        // which.
        part->await(std::chrono::seconds(30));
        EXPECT_EQ(part->state(), c.state);
        EXPECT_EQ(part->incomplete.load(), c.incomplete);
        if (c.open) {
            EXPECT_EQ(read_file(part->path()), c.contents);
        }
        EXPECT_LE(f.budget->bytes_in_use.load(), c.limit);
        // Once the loop has ended, no message is still being handled, so the queued_bytes check
        // below cannot run too early.
        f.sender.reset();
        f.writer.join();
        // The fixture's destructor joins writer again, and join throws on a thread already joined,
        // so an empty one takes its place.
        f.writer = std::thread([] {});
        EXPECT_EQ(f.budget->queued_bytes.load(), 0u) << "the writer gives back every queued byte";
    }
}

TEST(SpillPartTest, APartWhoseFileExistedAlreadyLeavesThatFileAlone) {
    // Another collector's live part (one pid in two containers sharing a volume), or a dead
    // process's leftover, under the name this part takes: the part fails and the file stays.
    struct Case {
        const char* name;
        bool through_spill_writer;
    };
    for (const Case c : {Case{"a part file writer", false}, Case{"a spill writer", true}}) {
        SCOPED_TRACE(c.name);
        SpillWriterFixture f;
        auto part = create_spill_part(f.budget);
        const fs::path taken = part->path();
        // The name is taken before either writer tries to create the file, so the exclusive
        // creation fails.
        std::ofstream(taken) << "someone else's";
        if (c.through_spill_writer) {
            f.send(SpillMessage::Kind::open, part);
            f.send(SpillMessage::Kind::data, part, "mine");
            f.send(SpillMessage::Kind::finish, part);
            part->await(std::chrono::seconds(30));
        } else {
            PartFileWriter writer(part);
            EXPECT_FALSE(writer.ok());
            EXPECT_FALSE(writer.finish());
        }
        EXPECT_EQ(part->state(), PartState::failed);
        // Letting go of a part removes the file it made. This part made none, so the other text
        // must survive.
        part.reset();
        EXPECT_EQ(read_file(taken), "someone else's");
        // A part that made its file removes it.
        fs::path made;
        {
            auto own = create_spill_part(f.budget);
            PartFileWriter writer(own);
            ASSERT_TRUE(writer.write("x"));
            ASSERT_TRUE(writer.finish());
            // Copied out because own, and with it the file, goes at the end of this block.
            made = own->path();
        }
        EXPECT_FALSE(fs::exists(made));
    }
}

TEST(SpillDirectory, PathsHandedOnReachTheOpenedDirectoryWhateverItsNameNamesNow) {
    TempDir tmp;
    const fs::path dir = tmp.path / "spill";
    auto budget = open_budget(settings(dir));
    ASSERT_TRUE(budget);
    auto part = create_spill_part(budget);
    PartFileWriter writer(part);
    ASSERT_TRUE(writer.write("real"));
    ASSERT_TRUE(writer.finish());
    // The directory is renamed away and a link to a planted one, holding a file of the part's
    // name, takes its place.
    const fs::path planted = tmp.path / "planted";
    fs::create_directory(planted);
    std::ofstream(planted / part->name()) << "planted";
    fs::rename(dir, tmp.path / "moved");
    fs::create_directory_symlink(planted, dir);
    EXPECT_EQ(read_file(part->path()), "planted") << "the configured path now leads elsewhere";
    // opened_path leads through the directory as it was opened, so the rename and the planted link
    // do not affect it. It is optional and must be checked before use.
    const std::optional<std::string> handed = part->opened_path();
    ASSERT_TRUE(handed);
    EXPECT_EQ(read_file(*handed), "real");
    // canonical resolves links, so this shows that the path ends in the moved directory and not at
    // some other file with the same text.
    EXPECT_EQ(fs::canonical(*handed), fs::canonical(tmp.path / "moved" / part->name()));
}

TEST(CaptureThreads, KeepTheirWholeNameBesideTheKernelsFifteenBytes) {
    std::promise<std::pair<std::string, std::string>> names;
    auto seen = names.get_future();
    ASSERT_TRUE(start_capture_thread("cvn-capture-spill-3", [&names] {
        // Linux limits a thread name to 16 bytes with the closing null, so the 19 characters of
        // this name are cut to 15.
        char kernel[16] = {};
        ::pthread_getname_np(::pthread_self(), kernel, sizeof kernel);
        names.set_value({std::string(capture_thread_name()), kernel});
    }));
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto [full, kernel] = seen.get();
    EXPECT_EQ(full, "cvn-capture-spill-3");
    EXPECT_EQ(kernel, "cvn-capture-spi");
    EXPECT_EQ(capture_thread_name(), "") << "a thread the capture side did not name";
}

TEST(OfferQueueTest, OffersNeverWaitAndTheLastSenderDisconnects) {
    auto queue = std::make_shared<OfferQueue<int>>(1);
    auto sender = std::make_unique<QueueSender<int>>(queue);
    EXPECT_FALSE(sender->offer(1));
    auto refused = sender->offer(2);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, 2) << "a full queue hands the value back";
    int out = 0;
    // A deadline of now means no waiting, and the queued item is still handed over.
    EXPECT_EQ(queue->take(out, std::chrono::steady_clock::now()), OfferQueue<int>::Take::item);
    sender.reset();
    // With no deadline, this call returns only because the last sender is gone.
    EXPECT_EQ(queue->take(out, std::nullopt), OfferQueue<int>::Take::disconnected);
}

}  // namespace
}  // namespace cvn::capture
