/*
 * Runs the SQLite capture collector against real files in temporary directories, from opening and
 * refusal through storing and pruning to retries. A test edits the config, bindings or path of a
 * Store first, because they are handed over when it opens; start() then keeps the collector in
 * core. capture() passes one answer through begin() and finish_pending_relay() and by default
 * waits for the worker, so rows appear in call order. Results are read back through a Db, a second
 * connection that sees only what was committed, and through the collector's counts.
 */
#include "capture/local_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture/local_payload.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cvn::capture {
namespace {

namespace fs = std::filesystem;

records::Configuration configuration() {
    records::Configuration c;
    // Opening wants room for three records and 1448 bytes more in the delivery budget. With
    // records of 65536 bytes that is 3 * 65536 + 1448 = 198056, well under the 1048576 given.
    c.delivery = {4, 1 << 20, 1 << 16};
    c.maximum_pending_records = 8;
    c.maximum_pending_bytes = 1 << 20;
    c.maximum_request_bytes = 1 << 16;
    c.maximum_response_bytes = 1 << 16;
    c.ttl_seconds = 60;
    return c;
}

records::Policy policy(std::string user = "u", std::string application = "a") {
    // Wide enough that a few small answers reach none of the limits; a pruning test lowers the one
    // it is about.
    return records::Policy{{std::move(user), std::move(application)}, true, 100, 1 << 20, 1 << 16, 3600};
}

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the final name over the X's in place, so it needs a string it may change.
        std::string pattern = (fs::temp_directory_path() / "cvn-local-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A connection of the test's own, as another program would hold one.
struct Db {
    sqlite3* db = nullptr;
    explicit Db(const fs::path& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
    ~Db() { sqlite3_close(db); }
    void exec(const std::string& sql) const {
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << sqlite3_errmsg(db);
    }
    std::vector<std::string> column(const std::string& sql) const {
        std::vector<std::string> out;
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
        while (sqlite3_step(s) == SQLITE_ROW) {
            const auto* t = sqlite3_column_text(s, 0);
            out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        // sqlite3_close refuses a connection that still has statements, which would leave this
        // handle open on the file.
        sqlite3_finalize(s);
        return out;
    }
};

// SQLite keeps the text of a CREATE statement, and the opening check depends on it. The line
// breaks and the tab here do no harm, since all five tables together are accepted below, but
// spelling version as VERSION is refused.
const std::string kTraceTables[] = {
    "CREATE TABLE trace_store_schema (version INTEGER PRIMARY KEY CHECK(version=1)) STRICT",
    "CREATE TABLE trace_records (\n  record_sha256 TEXT PRIMARY KEY CHECK(length(record_sha256)=64),\n  trace_id TEXT "
    "NOT NULL,\n  payload TEXT NOT NULL\n) STRICT",
    "CREATE TABLE trace_imports ( import_id TEXT PRIMARY KEY, source_format TEXT NOT NULL, source TEXT NOT NULL, "
    "metadata TEXT NOT NULL, created_at TEXT NOT NULL ) STRICT",
    "CREATE TABLE trace_import_records ( import_id TEXT NOT NULL REFERENCES trace_imports(import_id), ordinal "
    "INTEGER NOT NULL CHECK(ordinal>=0), record_sha256 TEXT NOT NULL REFERENCES trace_records(record_sha256), "
    "source TEXT NOT NULL, PRIMARY KEY(import_id,ordinal) ) STRICT",
    "CREATE TABLE trace_project_imports\t( sequence INTEGER PRIMARY KEY AUTOINCREMENT, project_id TEXT NOT NULL, "
    "import_id TEXT NOT NULL REFERENCES trace_imports(import_id), UNIQUE(project_id,import_id) ) STRICT",
};

// Takes the first count statements, so 4 leaves out trace_project_imports. Cutting the length of
// trace_tables(1) off trace_tables(5) leaves the last four, for a case that brings its own first
// table.
std::string trace_tables(std::size_t count) {
    std::string sql;
    for (std::size_t i = 0; i < count; ++i) sql += kTraceTables[i] + ";";
    return sql;
}

struct Store {
    TempDir dir;
    fs::path path = dir.path / "captures.db";
    records::Configuration config = configuration();
    std::vector<records::Binding> bindings{{"alias", policy()}};
    // Declared last and so destroyed first: the collector is let go before dir deletes the files
    // under it.
    std::shared_ptr<CollectorCore> core;

    // Three outcomes: an error text, a null collector when no binding is enabled, or a running
    // collector.
    LocalOpen open() {
        return open_local_capture_collector(config, CaptureConfiguration{path.string(), bindings, 4});
    }
    // A failed ASSERT leaves only this function, not the test that called it, and core is then
    // left unset.
    void start() {
        auto opened = open();
        ASSERT_TRUE(opened) << opened.error();
        ASSERT_TRUE(*opened);
        core = *opened;
    }

    // One captured chat answer of scope (u, application); waits for the worker when blocking.
    void capture(std::string_view request_id, std::string_view response_id, std::uint16_t status = 200,
                 std::string_view application = "a", bool block = true) {
        // The request is registered here first, and finish_pending_relay() must name the same
        // request_id to add the answer to it.
        ASSERT_TRUE(core->begin(R"({"request_id":")" + std::string(request_id) +
                                R"(","scope":{"organization_id":"o","identity_id":"u","application_id":")" +
                                std::string(application) +
                                R"("},"protocol":"chat_completions","context":{"schema_version":1,"request":{}}})"));
        RelayCapture relay;
        relay.raw = R"({"id":")" + std::string(response_id) +
                    R"(","object":"chat.completion","choices":[{"index":0,"finish_reason":"stop"}]})";
        relay.status = status;
        relay.prepared_limit = 1 << 16;
        core->finish_pending_relay(request_id, std::nullopt, std::move(relay), std::nullopt, block);
    }

    // Oldest row first. Each call opens and closes its own connection, so it holds no snapshot
    // that could stop a checkpoint.
    [[nodiscard]] std::vector<std::string> responses() const {
        return Db(path).column("SELECT response_id FROM gateway_captures ORDER BY sequence");
    }
};

template <class Done>
bool eventually(Done&& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(LocalCaptureStore, OpeningChecksTheTablesThatShareTheFile) {
    struct Case {
        std::string setup;  // SQL run on the file before it is opened; empty: no file
        std::string refusal;  // empty: accepted
    };
    // The version row is checked apart from the tables: with none, or with both 1 and 2, five
    // correct tables are still refused as unsupported.
    const std::string schema_row = "INSERT INTO trace_store_schema VALUES (1);";
    const Case cases[] = {
        {"", ""},
        {"CREATE TABLE notes (x);",
         "unsupported local capture database schema; preserve this file and use a fresh traffic database"},
        {"CREATE VIEW notes AS SELECT 1;", ""},
        {trace_tables(5) + schema_row, ""},
        {trace_tables(4), "incomplete trace import schema; preserve this traffic database"},
        {trace_tables(5), "unsupported trace import schema; use a matching Corvane release"},
        {trace_tables(5) + "PRAGMA ignore_check_constraints=ON; INSERT INTO trace_store_schema VALUES (1), (2);",
         "unsupported trace import schema; use a matching Corvane release"},
        {"CREATE TABLE trace_store_schema (VERSION INTEGER PRIMARY KEY CHECK(version=1)) STRICT;" +
             trace_tables(5).substr(trace_tables(1).size()) + schema_row,
         "incompatible trace table definition; preserve this traffic database"},
        {"CREATE TABLE trace_store_schema (version INTEGER PRIMARY KEY) STRICT;" +
             trace_tables(5).substr(trace_tables(1).size()) + schema_row,
         "incompatible trace table definition; preserve this traffic database"},
        {"CREATE TABLE project_store_schema (version INTEGER PRIMARY KEY CHECK(version=1)) STRICT;",
         "incomplete project schema; preserve this traffic database"},
    };
    for (const Case& c : cases) {
        Store s;
        if (!c.setup.empty()) Db(s.path).exec(c.setup);
        auto opened = s.open();
        const std::string& expected = c.refusal;
        if (expected.empty()) {
            ASSERT_TRUE(opened) << c.setup << ": " << opened.error();
            EXPECT_TRUE(*opened);
            opened->reset();
            const Db db(s.path);
            // WAL mode is stored in the file, so a new connection reports what the collector set.
            EXPECT_EQ(db.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
            // SQLite creates sqlite_sequence for the first AUTOINCREMENT table; where no file
            // existed before, that table is one the collector made.
            EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE name IN ('gateway_captures', "
                                "'gateway_capture_scope_sequence', 'sqlite_sequence') ORDER BY name"),
                      (std::vector<std::string>{"gateway_capture_scope_sequence", "gateway_captures",
                                                "sqlite_sequence"}));
        } else {
            ASSERT_FALSE(opened) << c.setup;
            EXPECT_EQ(opened.error(), expected) << c.setup;
            // A refused file keeps no capture table.
            EXPECT_TRUE(Db(s.path).column("SELECT name FROM sqlite_master WHERE name='gateway_captures'").empty());
        }
    }
}

TEST(LocalCaptureStore, ConfigurationBoundsAreCheckedBeforeAnyFileIsTouched) {
    const std::string bounded = "invalid bounded local gateway capture configuration";
    struct Case {
        std::string name;
        std::function<void(Store&)> change;
        std::string refusal;  // empty: accepted
    };
    // The longest retention is 2^62 - 1 seconds. An alias may serve two users, but one user under
    // one alias may not lead to two applications. The least delivery budget is 198056 bytes at the
    // record size of configuration(), and 198055 is refused with a message of its own.
    const Case cases[] = {
        {"relative path", [](Store& s) { s.path = "captures.db"; }, bounded},
        {"longest retention", [](Store& s) { s.bindings[0].policy.retention_seconds = 4'611'686'018'427'387'903ULL; }, ""},
        {"retention past it", [](Store& s) { s.bindings[0].policy.retention_seconds = 4'611'686'018'427'387'904ULL; }, bounded},
        {"blank alias", [](Store& s) { s.bindings[0].alias = " \t"; }, bounded},
        {"experience over storage",
         [](Store& s) { s.bindings[0].policy.maximum_experience_bytes = s.bindings[0].policy.maximum_storage_bytes + 1; },
         bounded},
        {"one scope, two policies",
         [](Store& s) {
             // The same scope under another alias; the two policies differ in enabled alone, and
             // that is enough for a refusal.
             s.bindings.push_back({"other", policy()});
             s.bindings[1].policy.enabled = false;
         },
         bounded},
        {"one alias, two users", [](Store& s) { s.bindings.push_back({"alias", policy("v")}); }, ""},
        {"one user and alias, two applications", [](Store& s) { s.bindings.push_back({"alias", policy("u", "b")}); },
         bounded},
        {"budget of exactly one record",
         [](Store& s) { s.config.delivery.maximum_bytes = 3 * s.config.delivery.maximum_record_bytes + 1448; }, ""},
        {"budget one byte short",
         [](Store& s) { s.config.delivery.maximum_bytes = 3 * s.config.delivery.maximum_record_bytes + 1447; },
         "capture byte budget must fit destination preparation and one record"},
        {"spill",
         [](Store& s) { s.config.spill = records::SpillConfiguration{"/tmp", 1, 1, 1, 1}; },
         "capture spill requires a destination that accepts split records"},
        {"no parent directory", [](Store& s) { s.path = s.dir.path / "missing" / "captures.db"; },
         "cannot resolve local capture storage directory"},
    };
    for (const Case& c : cases) {
        Store s;
        c.change(s);
        auto opened = s.open();
        if (c.refusal.empty()) {
            EXPECT_TRUE(opened && *opened) << c.name;
        } else {
            ASSERT_FALSE(opened) << c.name;
            EXPECT_EQ(opened.error(), c.refusal) << c.name;
            if (c.refusal == bounded) {
                EXPECT_FALSE(fs::exists(s.dir.path / "captures.db")) << c.name;
            }
        }
    }
}

TEST(LocalCaptureStore, NoEnabledBindingOpensNothing) {
    // Having nothing to capture is no error: the result holds a null collector, so a caller must
    // test both the result and the pointer.
    Store s;
    s.bindings[0].policy.enabled = false;
    auto opened = s.open();
    ASSERT_TRUE(opened);
    EXPECT_FALSE(*opened);
    EXPECT_FALSE(fs::exists(s.path));
}

TEST(LocalCaptureStore, TheFileAndItsSideFilesMustBeRegularFiles) {
    const std::string link = "local capture storage must be a regular file, not a symlink";
    struct Case {
        std::string side;  // suffix of the entry made
        bool directory;
    };
    // The links point at a file that does not exist, so a check that followed them would find
    // nothing; the entry itself must be examined. A directory gets the same message.
    const Case cases[] = {{"-wal", true}, {"-shm", false}, {"-journal", true}, {"", false}};
    for (const Case& c : cases) {
        Store s;
        const fs::path entry = s.path.string() + c.side;
        if (c.directory) {
            fs::create_directory(entry);
        } else {
            fs::create_symlink(s.dir.path / "elsewhere", entry);
        }
        auto opened = s.open();
        ASSERT_FALSE(opened) << c.side;
        EXPECT_EQ(opened.error(), link) << c.side;
    }
    Store fresh;
    fresh.start();
    EXPECT_EQ(::access(fresh.path.c_str(), F_OK), 0);
    struct stat st {};
    ASSERT_EQ(::stat(fresh.path.c_str(), &st), 0);
    // Readable and writable by the owner alone, which is narrower than the default mode SQLite
    // gives a new file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LocalCaptureStore, RowsAlreadyExpiredAreDeletedWhenTheStoreOpens) {
    Store s;
    s.start();
    s.capture("r1", "resp_1");
    ASSERT_TRUE(s.core->drain(Clock::now() + std::chrono::seconds(10)));
    s.core.reset();
    // The policy keeps rows for an hour, so the test dates the row back instead of waiting. The
    // collector is closed first, which leaves the deletion to the next opening.
    Db(s.path).exec("UPDATE gateway_captures SET expires_at=0");
    s.start();
    EXPECT_TRUE(s.responses().empty());
}

TEST(LocalCaptureStore, PruningKeepsTheNewestRowsOfEachScope) {
    Store s;
    s.bindings[0].policy.maximum_experiences = 2;
    // Same user, other application: its row neither counts against the limit of 2 nor is deleted
    // by it.
    s.bindings.push_back({"other", policy("u", "b")});
    s.start();
    s.capture("r1", "resp_1");
    s.capture("r2", "resp_2");
    s.capture("b1", "resp_b", 200, "b");
    EXPECT_EQ(s.responses(), (std::vector<std::string>{"resp_1", "resp_2", "resp_b"}));
    s.capture("r3", "resp_3");
    // The third row of scope (u, a) deleted the oldest, and the log was checkpointed after it.
    EXPECT_EQ(s.responses(), (std::vector<std::string>{"resp_2", "resp_b", "resp_3"}));
    // An ordinary checkpoint leaves the log at its length for reuse; 0 bytes means that it was
    // also truncated.
    EXPECT_EQ(fs::file_size(s.path.string() + "-wal"), 0u);
    EXPECT_EQ(s.core->counts().successes, 4u);
}

TEST(LocalCaptureStore, PruningKeepsTheStorageBytesOfAScope) {
    std::uint64_t payload = 0;
    {
        Store probe;
        probe.start();
        probe.capture("r1", "resp_1");
        payload = std::stoull(Db(probe.path).column("SELECT payload_bytes FROM gateway_captures")[0]);
    }
    Store s;
    // With P as the measured payload, 2P fits in 2.5P and 3P does not, and the spare half absorbs
    // small differences in length. The experience limit must come down too, since 65536 would
    // exceed this storage limit and opening would refuse it.
    s.bindings[0].policy.maximum_storage_bytes = 2 * payload + payload / 2;
    // The capture time's digits make payloads differ by a few bytes.
    s.bindings[0].policy.maximum_experience_bytes = payload + 64;
    s.start();
    // Running totals newest first: about P, 2P and 3P, so the oldest goes.
    for (const char* id : {"1", "2", "3"}) s.capture(std::string("r") + id, std::string("resp_") + id);
    EXPECT_EQ(s.responses(), (std::vector<std::string>{"resp_2", "resp_3"}));
}

TEST(LocalCaptureStore, WhatCannotBeStoredIsCountedAndTheCapturesBehindGoOn) {
    Store s;
    s.start();
    s.capture("r1", "same");
    s.capture("r2", "same");    // one row per response id: a success that inserts nothing
    s.capture("r3", "resp", 429);  // no completed response: nothing to store
    s.capture("r4", "resp", 200, "unbound");  // no policy for the scope: dropped, one failure
    s.capture("r5", "resp_5");
    EXPECT_EQ(s.responses(), (std::vector<std::string>{"same", "resp_5"}));
    const CaptureCounts counts = s.core->counts();
    // r1, r2, r3 and r5 succeed and r4 fails; the failed one gives back its pending place and its
    // bytes like the others.
    EXPECT_EQ(counts.successes, 4u);
    EXPECT_EQ(counts.failures, 1u);
    EXPECT_EQ(counts.pending, 0u);
    EXPECT_EQ(counts.bytes, 0u);
}

TEST(LocalCaptureStore, ALockedDatabaseIsRetriedUntilTheRowIsStored) {
    Store s;
    s.start();
    Db other(s.path);
    other.exec("BEGIN EXCLUSIVE");
    // Must not block: the row cannot be written until this same thread commits below.
    s.capture("r1", "resp_1", 200, "a", false);
    // Two failures show a second attempt. Failures count attempts here, as the capture stays
    // pending and is not lost.
    ASSERT_TRUE(eventually([&] { return s.core->counts().failures >= 2; }));
    EXPECT_EQ(s.core->counts().successes, 0u);
    EXPECT_EQ(s.core->counts().pending, 1u);
    other.exec("COMMIT");
    ASSERT_TRUE(eventually([&] { return s.core->counts().successes == 1; }));
    EXPECT_EQ(s.responses(), std::vector<std::string>{"resp_1"});
    EXPECT_TRUE(s.core->drain(Clock::now() + std::chrono::seconds(10)));
}

TEST(LocalCaptureStore, AReaderThatHoldsTheLogBackIsAMaintenanceFailure) {
    Store s;
    s.bindings[0].policy.maximum_experiences = 1;
    s.start();
    s.capture("r1", "resp_1");
    Db reader(s.path);
    reader.exec("BEGIN");
    // BEGIN alone takes no snapshot in SQLite; this first read does, and it lasts until the reader
    // commits.
    EXPECT_EQ(reader.column("SELECT COUNT(*) FROM gateway_captures"), std::vector<std::string>{"1"});
    s.capture("r2", "resp_2");
    // The limit of 1 makes the second row prune the first, and the reader holds up the checkpoint
    // that follows. This counts as maintenance and leaves both captures successful.
    EXPECT_GE(s.core->maintenance_failures(), 1u);
    EXPECT_EQ(s.core->counts().successes, 2u);
    reader.exec("COMMIT");
}

}  // namespace
}  // namespace cvn::capture
