// Owns the local store's opening checks, its SQL and its row writer. Every value reaches SQLite
// as a bound parameter; SQLite's own error texts go nowhere (the counters are the only trace).
#include "capture/local_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>

#include "capture/local_payload.hpp"

namespace cvn::capture {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidConfiguration = "invalid bounded local gateway capture configuration";
constexpr std::string_view kDatabaseFailed = "local gateway capture database operation failed";
// The largest queue_capacity that valid_local_configuration accepts; 4096 passes and 4097 is
// refused.
constexpr std::uint64_t kMaxQueueCapacity = 4096;
constexpr std::uint64_t kMaxExperiences = 1'000'000;
// Equal to the largest signed 64-bit integer, so an accepted storage limit binds to SQLite without
// being clamped by signed_of.
constexpr std::uint64_t kMaxStorageBytes = 9'223'372'036'854'775'807ULL;
// Half the signed 64-bit range (2^62 - 1). Adding it to a capture time can still pass the top of
// the range, which is why store() caps the sum.
constexpr std::uint64_t kMaxRetentionSeconds = 4'611'686'018'427'387'903ULL;

// Run at every opening. WAL mode stays with the file, but synchronous and secure_delete belong to
// the connection and must be set again; the IF NOT EXISTS forms leave existing rows alone.
// AUTOINCREMENT never reuses a sequence, so a higher sequence means a later insert, which the
// window prune depends on. The two UNIQUE rules are what the insert's conflict clause acts on.
constexpr std::string_view kSchemaBatch =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON; "
    "CREATE TABLE IF NOT EXISTS gateway_captures ( sequence INTEGER PRIMARY KEY AUTOINCREMENT, experience_id TEXT "
    "NOT NULL UNIQUE, user_id TEXT NOT NULL, application_id TEXT NOT NULL, response_id TEXT NOT NULL, captured_at "
    "INTEGER NOT NULL, expires_at INTEGER NOT NULL, payload_bytes INTEGER NOT NULL, payload TEXT NOT NULL, "
    "UNIQUE(user_id, application_id, response_id)); CREATE INDEX IF NOT EXISTS gateway_capture_scope_sequence ON "
    "gateway_captures(user_id, application_id, sequence);";

// Yields 1 when a table outside the list exists. The sqlite_ names are passed over because
// AUTOINCREMENT makes SQLite create sqlite_sequence by itself. A table added to a sibling set must
// also be named here, or the file is refused before that set is checked.
constexpr std::string_view kForeignTables =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' AND name NOT IN ( "
    "'gateway_captures', 'trace_store_schema', 'trace_records', 'trace_imports', 'trace_import_records', "
    "'trace_project_imports', 'project_store_schema', 'project_config_versions', 'project_config_heads', "
    "'project_artifacts', 'project_artifact_inputs', 'project_artifact_files', 'project_state_records', "
    "'project_state_events'))";

constexpr std::string_view kTableDefinition = "SELECT sql FROM sqlite_master WHERE type='table' AND name=?1";

// The bound is inclusive: a row whose expires_at equals the current second is deleted.
constexpr std::string_view kExpiryDelete =
    "DELETE FROM gateway_captures WHERE user_id=?1 AND application_id=?2 AND expires_at<=?3";
// Walks a scope's rows from newest to oldest with a row number and a running byte total. With
// limits of 3 rows and 100 bytes and payloads of 40, 50, 20 and 10, the totals are 40, 90, 110 and
// 120: the third row has an allowed rank but goes for its bytes, and the fourth fails both limits.
// Totals do not shrink going back, so what stays is an unbroken run of the newest rows.
constexpr std::string_view kWindowPrune =
    "DELETE FROM gateway_captures WHERE sequence IN ( SELECT sequence FROM ( SELECT sequence, ROW_NUMBER() OVER "
    "(ORDER BY sequence DESC) AS rank, SUM(payload_bytes) OVER (ORDER BY sequence DESC) AS bytes FROM "
    "gateway_captures WHERE user_id=?1 AND application_id=?2 ) WHERE rank>?3 OR bytes>?4)";
// A row that repeats an experience_id, or a user, application and response together, is skipped
// without an error, so delivering the same capture again changes nothing.
constexpr std::string_view kInsertRow =
    "INSERT INTO gateway_captures "
    "(experience_id,user_id,application_id,response_id,captured_at,expires_at,payload_bytes,payload) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT DO NOTHING";

// A table name with the CREATE statement expected for it in sqlite_master.
struct SiblingTable {
    std::string_view name;
    std::string_view definition;
};

// These texts are compared with what SQLite stored, so they must match in case, punctuation and
// the presence of each space; only the length of a white space run is free. The array's size is
// also the table count that a complete set must have.
constexpr std::array<SiblingTable, 5> kTraceTables{{
    {"trace_store_schema", "CREATE TABLE trace_store_schema (version INTEGER PRIMARY KEY CHECK(version=1)) STRICT"},
    {"trace_records",
     "CREATE TABLE trace_records ( record_sha256 TEXT PRIMARY KEY CHECK(length(record_sha256)=64), trace_id TEXT "
     "NOT NULL, payload TEXT NOT NULL ) STRICT"},
    {"trace_imports",
     "CREATE TABLE trace_imports ( import_id TEXT PRIMARY KEY, source_format TEXT NOT NULL, source TEXT NOT NULL, "
     "metadata TEXT NOT NULL, created_at TEXT NOT NULL ) STRICT"},
    {"trace_import_records",
     "CREATE TABLE trace_import_records ( import_id TEXT NOT NULL REFERENCES trace_imports(import_id), ordinal "
     "INTEGER NOT NULL CHECK(ordinal>=0), record_sha256 TEXT NOT NULL REFERENCES trace_records(record_sha256), "
     "source TEXT NOT NULL, PRIMARY KEY(import_id,ordinal) ) STRICT"},
    {"trace_project_imports",
     "CREATE TABLE trace_project_imports ( sequence INTEGER PRIMARY KEY AUTOINCREMENT, project_id TEXT NOT NULL, "
     "import_id TEXT NOT NULL REFERENCES trace_imports(import_id), UNIQUE(project_id,import_id) ) STRICT"},
}};

// Compared in the same way as the trace tables. Adding an entry means changing the set's
// count_query and kForeignTables with it, since the count found is compared with this array's
// size.
constexpr std::array<SiblingTable, 8> kProjectTables{{
    {"project_store_schema",
     "CREATE TABLE project_store_schema (version INTEGER PRIMARY KEY CHECK(version=1)) STRICT"},
    {"project_config_versions",
     "CREATE TABLE project_config_versions ( project_id TEXT NOT NULL, version INTEGER NOT NULL CHECK(version>0), "
     "sha256 TEXT NOT NULL CHECK(length(sha256)=64), payload BLOB NOT NULL, PRIMARY KEY(project_id, version), "
     "UNIQUE(project_id, sha256) ) STRICT"},
    {"project_config_heads",
     "CREATE TABLE project_config_heads ( project_id TEXT PRIMARY KEY, version INTEGER NOT NULL, FOREIGN "
     "KEY(project_id, version) REFERENCES project_config_versions(project_id, version) ) STRICT"},
    {"project_artifacts",
     "CREATE TABLE project_artifacts ( project_id TEXT NOT NULL, artifact_id TEXT NOT NULL, artifact_type TEXT NOT "
     "NULL, manifest BLOB NOT NULL, sha256 TEXT NOT NULL CHECK(length(sha256)=64), PRIMARY KEY(project_id, "
     "artifact_id) ) STRICT"},
    {"project_artifact_inputs",
     "CREATE TABLE project_artifact_inputs ( project_id TEXT NOT NULL, artifact_id TEXT NOT NULL, ordinal INTEGER "
     "NOT NULL CHECK(ordinal>=0), input_id TEXT NOT NULL, sha256 TEXT NOT NULL CHECK(length(sha256)=64), PRIMARY "
     "KEY(project_id, artifact_id, ordinal), FOREIGN KEY(project_id, artifact_id) REFERENCES "
     "project_artifacts(project_id, artifact_id) ) STRICT"},
    {"project_artifact_files",
     "CREATE TABLE project_artifact_files ( project_id TEXT NOT NULL, artifact_id TEXT NOT NULL, path TEXT NOT "
     "NULL, sha256 TEXT NOT NULL CHECK(length(sha256)=64), size_bytes INTEGER NOT NULL CHECK(size_bytes>=0), "
     "payload BLOB, blob_path TEXT, PRIMARY KEY(project_id, artifact_id, path), FOREIGN KEY(project_id, "
     "artifact_id) REFERENCES project_artifacts(project_id, artifact_id), CHECK((payload IS NULL) != (blob_path IS "
     "NULL)) ) STRICT"},
    {"project_state_records",
     "CREATE TABLE project_state_records ( project_id TEXT NOT NULL, namespace TEXT NOT NULL, record_id TEXT NOT "
     "NULL, revision INTEGER NOT NULL CHECK(revision>0), payload BLOB NOT NULL, sha256 TEXT NOT NULL "
     "CHECK(length(sha256)=64), PRIMARY KEY(project_id, namespace, record_id) ) STRICT"},
    {"project_state_events",
     "CREATE TABLE project_state_events ( project_id TEXT NOT NULL, namespace TEXT NOT NULL, sequence INTEGER NOT "
     "NULL CHECK(sequence>0), event_id TEXT NOT NULL, payload BLOB NOT NULL, sha256 TEXT NOT NULL "
     "CHECK(length(sha256)=64), PRIMARY KEY(project_id, namespace, sequence), UNIQUE(project_id, namespace, "
     "event_id) ) STRICT"},
}};

// The tables and queries of one sibling store, with a refusal text for each way its check can
// fail. The span and the views own nothing; they point at the constants in this file.
struct SiblingSet {
    std::span<const SiblingTable> tables;
    std::string_view count_query;
    // Yields 1 for exactly one row holding version 1. An empty table gives 0, because COUNT(*)=1
    // is already false, and so reads as unsupported rather than as a failed query.
    std::string_view version_query;
    std::string_view incomplete;
    std::string_view incompatible;
    std::string_view unsupported;
};

// Checked in this order, and the first refusal ends the opening.
const std::array<SiblingSet, 2> kSiblingSets{{
    {kTraceTables,
     "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ( 'trace_store_schema', 'trace_records', "
     "'trace_imports', 'trace_import_records', 'trace_project_imports')",
     "SELECT COUNT(*)=1 AND MIN(version)=1 FROM trace_store_schema",
     "incomplete trace import schema; preserve this traffic database",
     "incompatible trace table definition; preserve this traffic database",
     "unsupported trace import schema; use a matching Corvane release"},
    {kProjectTables,
     "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ( 'project_store_schema', "
     "'project_config_versions', 'project_config_heads', 'project_artifacts', 'project_artifact_inputs', "
     "'project_artifact_files', 'project_state_records', 'project_state_events')",
     "SELECT COUNT(*)=1 AND MIN(version)=1 FROM project_store_schema",
     "incomplete project schema; preserve this traffic database",
     "incompatible project table definition; preserve this traffic database",
     "unsupported project schema; use a matching Corvane release"},
}};

// One prepared statement; finalized with the object.
class Statement {
public:
    // The length is passed along, so the view needs no terminating zero. Just the first statement
    // in the text is compiled, as the tail pointer is null; the several statements of kSchemaBatch
    // go through sqlite3_exec instead.
    Statement(sqlite3* db, std::string_view sql) noexcept {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
    }
    // Finalizing also ends a read that was not stepped to its end, so it cannot hold back a later
    // commit or checkpoint. A null statement is a harmless no-op.
    ~Statement() { sqlite3_finalize(stmt_); }
    // A copy would finalize the same statement twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    [[nodiscard]] explicit operator bool() const noexcept { return stmt_ != nullptr; }

    // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so the text must outlive the
    // statement. The callers bind members of rows and policies, or constants, all of which do.
    // Indexes start at 1.
    bool bind(int index, std::string_view text) noexcept {
        return stmt_ && sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) ==
                            SQLITE_OK;
    }
    // Answers false on a statement that failed to prepare, so a chain of binds joined by && stops
    // at the first problem.
    bool bind(int index, std::int64_t n) noexcept { return stmt_ && sqlite3_bind_int64(stmt_, index, n) == SQLITE_OK; }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() noexcept { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }
    // Meaningful just after step() gave SQLITE_ROW; columns count from 0, unlike bind indexes.
    [[nodiscard]] std::int64_t column_int(int i) const noexcept { return sqlite3_column_int64(stmt_, i); }
    // The view points into SQLite's memory and ends with the next step or the statement's
    // destruction. The text is fetched before its length, because fetching it may convert the
    // value and change the byte count. A NULL column gives nothing.
    [[nodiscard]] std::optional<std::string_view> column_text(int i) const noexcept {
        const auto* p = sqlite3_column_text(stmt_, i);
        if (p == nullptr) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// A query of one integer row.
std::optional<std::int64_t> query_int(sqlite3* db, std::string_view sql) {
    Statement s(db, sql);
    // A statement that did not prepare steps to SQLITE_MISUSE, so a bad query, a failed step and
    // an empty result all come back as nothing.
    if (s.step() != SQLITE_ROW) return std::nullopt;
    return s.column_int(0);
}

// A statement run to its end; the rows it changed, or nothing on a failure.
template <class Bind>
std::optional<std::int64_t> run(sqlite3* db, std::string_view sql, Bind&& bind) {
    Statement s(db, sql);
    // When a bind fails the statement is not stepped, so nothing runs with a parameter left NULL.
    if (!s || !bind(s)) return std::nullopt;
    int rc = s.step();
    while (rc == SQLITE_ROW) rc = s.step();
    if (rc != SQLITE_DONE) return std::nullopt;
    // SQLite keeps this count from the last finished INSERT, UPDATE or DELETE. After BEGIN, COMMIT
    // or ROLLBACK it is therefore an older number, and callers may test just whether a value is
    // present.
    return sqlite3_changes64(db);
}

std::optional<std::int64_t> run(sqlite3* db, std::string_view sql) {
    return run(db, sql, [](Statement&) { return true; });
}

// SQLite integers are signed, so larger values saturate: 2^63 becomes 2^63 - 1 instead of a
// negative limit that would prune everything.
std::int64_t signed_of(std::uint64_t n) noexcept {
    return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(n);
}

std::int64_t unix_seconds_now() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 counts as 0, which keeps the expiry comparison out of negative
    // times.
    return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// The clock is read anew for each call. The result is the number of rows removed, where 0 is a
// success and nothing is a failure.
std::optional<std::int64_t> expiry_delete(sqlite3* db, const records::Scope& scope) {
    return run(db, kExpiryDelete, [&](Statement& s) {
        return s.bind(1, scope.user_id) && s.bind(2, scope.application_id) && s.bind(3, unix_seconds_now());
    });
}

// The limits apply to one user and application pair, so a busy scope cannot push out another
// scope's rows.
std::optional<std::int64_t> window_prune(sqlite3* db, const records::Policy& p) {
    return run(db, kWindowPrune, [&](Statement& s) {
        return s.bind(1, p.scope.user_id) && s.bind(2, p.scope.application_id) &&
               s.bind(3, signed_of(p.maximum_experiences)) && s.bind(4, signed_of(p.maximum_storage_bytes));
    });
}

// Runs of white space become one space, so layout does not count.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    bool gap = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            // A gap is noted just once something has been written, and is written out just before
            // the next visible character, so white space at both ends disappears. "  CREATE\n
            // TABLE x " becomes "CREATE TABLE x", while "(version" and "( version" stay different.
            gap = !out.empty();
            continue;
        }
        if (gap) out.push_back(' ');
        gap = false;
        out.push_back(c);
    }
    return out;
}

// Each set: absent, or complete with its own definitions and version 1.
std::optional<std::string> check_sibling_set(sqlite3* db, const SiblingSet& set) {
    const auto count = query_int(db, set.count_query);
    if (!count) return std::string(kDatabaseFailed);
    if (*count == 0) return std::nullopt;
    // With three of the five trace tables present, the set is refused as incomplete before any
    // definition is read.
    if (*count != static_cast<std::int64_t>(set.tables.size())) return std::string(set.incomplete);
    for (const SiblingTable& table : set.tables) {
        Statement s(db, kTableDefinition);
        if (!s.bind(1, table.name)) return std::string(kDatabaseFailed);
        if (s.step() != SQLITE_ROW) return std::string(kDatabaseFailed);
        const auto stored = s.column_text(0);
        // The stored view is used while its statement is still alive. Both sides are collapsed, so
        // the expected texts may be wrapped freely in this source.
        if (!stored || collapse_white_space(*stored) != collapse_white_space(table.definition)) {
            return std::string(set.incompatible);
        }
    }
    // Asked after the definitions match, so the version column is known to exist.
    const auto version = query_int(db, set.version_query);
    if (!version) return std::string(kDatabaseFailed);
    if (*version != 1) return std::string(set.unsupported);
    return std::nullopt;
}

// The storage limit needs no lower bound of its own: it must be at least maximum_experience_bytes,
// which is at least 1.
bool valid_policy(const records::Policy& p) noexcept {
    return is_capture_identifier(p.scope.user_id) && is_capture_identifier(p.scope.application_id) &&
           p.maximum_experiences >= 1 && p.maximum_experiences <= kMaxExperiences &&
           p.maximum_experience_bytes >= 1 && p.maximum_experience_bytes <= p.maximum_storage_bytes &&
           p.maximum_storage_bytes <= kMaxStorageBytes && p.retention_seconds >= 1 &&
           p.retention_seconds <= kMaxRetentionSeconds;
}

bool valid_local_configuration(const CaptureConfiguration& local) {
    // A relative path would name a different file depending on the process's working directory.
    if (!fs::path(local.database_path).is_absolute()) return false;
    if (local.queue_capacity < 1 || local.queue_capacity > kMaxQueueCapacity) return false;
    const auto& b = local.bindings;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (!is_capture_identifier(b[i].alias) || !valid_policy(b[i].policy)) return false;
        // Each binding is compared with those before it. One scope may appear repeatedly if its
        // policies are equal; differing ones would prune the same rows by different limits. An
        // alias must be unique per user: user A cannot use "x" for two applications, but user B
        // may use "x" as well. An empty list passes, and leads to no collector.
        for (std::size_t j = 0; j < i; ++j) {
            if (b[j].policy.scope == b[i].policy.scope && b[j].policy != b[i].policy) return false;
            if (b[j].policy.scope.user_id == b[i].policy.scope.user_id && b[j].alias == b[i].alias) return false;
        }
    }
    return true;
}

// A descriptor of the database file of our own, to see it is still linked: SQLite goes on
// writing into a file unlinked under it, and every row it takes then is lost with the connection.
class LinkWatch {
public:
    // Takes over the descriptor. A failed open may be passed in as -1; linked() then answers false
    // and nothing is closed.
    explicit LinkWatch(int fd) noexcept : fd_(fd) {}
    ~LinkWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    LinkWatch(const LinkWatch&) = delete;
    LinkWatch& operator=(const LinkWatch&) = delete;
    // fstat looks at the open file rather than at its path, so a rename keeps the answer true and
    // removing the last name turns it false.
    [[nodiscard]] bool linked() const noexcept {
        struct stat st {};
        return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink > 0;
    }

private:
    int fd_;
};

// The writer: one row transaction per capture, retention about once a second.
class LocalStore final : public Destination {
public:
    LocalStore(std::unique_ptr<LocalDatabase> db, std::unique_ptr<LinkWatch> file,
               std::vector<records::Policy> policies, std::uint64_t limit)
        : file_(std::move(file)), db_(std::move(db)), policies_(std::move(policies)), limit_(limit) {}

    // Turns a capture into a Row for a later deliver(). The form is set just when the answer is
    // ready; on nothing or failed it is left as it came.
    Made make(PendingCapture& capture, std::unique_ptr<Form>& form) override {
        LocalPayload made = write_local_capture_payload(policies_, capture, limit_);
        if (auto* row = std::get_if<LocalCaptureRow>(&made)) {
            auto kept = std::make_unique<Row>();
            kept->row = std::move(*row);
            form = std::move(kept);
            return Made::ready;
        }
        return std::holds_alternative<NothingToStore>(made) ? Made::nothing : Made::failed;
    }

    // One row per delivery (the grouping's default).
    std::optional<std::vector<bool>> deliver(std::span<Form* const> group, std::uint64_t& maintenance_failures) override {
        std::vector<bool> answers;
        // The cast relies on each form having come from make(), which creates Row objects. Every
        // row has its own transaction, so a failed second row of three gives true, false, true and
        // the others stay stored.
        for (Form* form : group) answers.push_back(store_row(static_cast<const Row*>(form)->row, maintenance_failures));
        return answers;
    }

    void maintain(std::uint64_t& maintenance_failures) override {
        // An unlinked file is not pruned at all, and one call adds at most one failure however
        // many policies there are.
        if (!file_->linked() || !prune_local_capture_store(db_->get(), policies_)) ++maintenance_failures;
    }

private:
    struct Row final : Form {
        LocalCaptureRow row;
    };

    bool store_row(const LocalCaptureRow& row, std::uint64_t& maintenance_failures) {
        sqlite3* db = db_->get();
        std::optional<std::int64_t> deleted = store(db, row);
        if (!deleted) {
            // Autocommit is off while a transaction is open. One left open would make the next
            // BEGIN fail, and with it every later row; when BEGIN itself failed, or SQLite already
            // rolled back, there is nothing to undo.
            if (sqlite3_get_autocommit(db) == 0) (void)run(db, "ROLLBACK");
            return false;
        }
        // A row committed into a file no longer linked is stored nowhere anyone can read.
        if (!file_->linked()) return false;
        // Deleted content may still sit in the write-ahead log, so the log is emptied after a
        // delete. The row is already committed by then, so a failure here counts as maintenance
        // and the answer stays true.
        if (*deleted > 0 && !checkpoint_local_capture_wal(db)) ++maintenance_failures;
        return true;
    }

    // The rows the two deletes removed, or nothing when the row was not stored.
    static std::optional<std::int64_t> store(sqlite3* db, const LocalCaptureRow& row) {
        // DEFERRED takes no lock yet; the insert below asks for the write lock and waits up to the
        // connection's busy timeout.
        if (!run(db, "BEGIN DEFERRED")) return std::nullopt;
        const records::Policy& p = row.policy;
        const std::int64_t captured = signed_of(row.captured_at);
        const std::int64_t retention = signed_of(p.retention_seconds);
        // Tested by subtraction so that the test itself cannot overflow. A capture at 1000 kept
        // for 60 seconds expires at 1060; one within 60 seconds of the largest integer gets that
        // integer.
        const std::int64_t expires = captured > std::numeric_limits<std::int64_t>::max() - retention
                                         ? std::numeric_limits<std::int64_t>::max()
                                         : captured + retention;
        const auto inserted = run(db, kInsertRow, [&](Statement& s) {
            return s.bind(1, row.experience_id) && s.bind(2, p.scope.user_id) && s.bind(3, p.scope.application_id) &&
                   s.bind(4, row.response_id) && s.bind(5, captured) && s.bind(6, expires) &&
                   s.bind(7, static_cast<std::int64_t>(row.payload.size())) && s.bind(8, row.payload);
        });
        // A skipped duplicate reports 0 changed rows, which is a value and not a failure: the
        // deletes still run and the caller reports the row as stored.
        if (!inserted) return std::nullopt;
        // Expired rows go first, so they take no place in the window count. Both deletes share the
        // insert's transaction, so another connection does not see the new row before the limits
        // are applied. A late row may remove itself: captured at 1000 with 60 seconds' retention,
        // it is gone if stored at 1060.
        const auto expired = expiry_delete(db, p.scope);
        if (!expired) return std::nullopt;
        const auto pruned = window_prune(db, p);
        if (!pruned) return std::nullopt;
        // A failed COMMIT can leave the transaction open; store_row then rolls it back.
        if (!run(db, "COMMIT")) return std::nullopt;
        return *expired + *pruned;
    }

    // Closed after the connection: closing any descriptor of the file drops the process's POSIX
    // locks on it, SQLite's own included.
    std::unique_ptr<LinkWatch> file_;
    std::unique_ptr<LocalDatabase> db_;
    std::vector<records::Policy> policies_;
    // The record size limit handed to the payload writer for each capture.
    std::uint64_t limit_;
};

// Maps the JSON keys to the members. A key that is not listed is refused, so a misspelt setting is
// reported instead of ignored.
constexpr auto kLocalRecord =
    records::record<CaptureConfiguration>(
        "struct CaptureConfiguration", records::field<&CaptureConfiguration::database_path>("database_path"),
        records::field<&CaptureConfiguration::bindings, &records::read_bindings>("bindings"),
        records::field<&CaptureConfiguration::queue_capacity>("queue_capacity"))
        .refuse_unknown_keys();

}  // namespace

// Accepts null, and also the handle that SQLite gives back from a failed open, which still has to
// be closed.
LocalDatabase::~LocalDatabase() { sqlite3_close_v2(db_); }

// Reads the shape of the JSON; the limits in valid_local_configuration are applied when the store
// is opened.
records::Result<CaptureConfiguration> read_local_capture_configuration(std::string_view local_json) {
    return records::read_text(local_json, [](records::Input in) { return records::read_record(in, kLocalRecord); });
}

std::optional<std::string> check_local_capture_file(const std::string& path, bool missing_ok) {
    struct stat st {};
    // lstat describes a link itself rather than its target, which is what lets the check below see
    // a symlink.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT && missing_ok) return std::nullopt;
        return std::string("cannot inspect local capture storage permissions");
    }
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
        return std::string("local capture storage must be a regular file, not a symlink");
    }
    return std::nullopt;
}

bool checkpoint_local_capture_wal(sqlite3* db) {
    const auto busy = query_int(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    return busy && *busy == 0;
}

bool prune_local_capture_store(sqlite3* db, const std::vector<records::Policy>& policies) {
    for (const records::Policy& p : policies) {
        // Each delete commits by itself here, as no transaction is open, and the checkpoint needs
        // that. The first failure ends the pass, leaving the later policies for the next one.
        if (!expiry_delete(db, p.scope) || !window_prune(db, p) || !checkpoint_local_capture_wal(db)) return false;
    }
    return true;
}

LocalOpen open_local_capture_collector(const records::Configuration& configuration,
                                       const CaptureConfiguration& local) {
    // Refused before any file is touched: a store that can never run leaves no database behind.
    if (configuration.spill) {
        return std::unexpected(std::string("capture spill requires a destination that accepts split records"));
    }
    if (!valid_local_configuration(local)) return std::unexpected(std::string(kInvalidConfiguration));
    std::vector<records::Policy> policies;
    for (const records::Binding& b : local.bindings) {
        // Disabled bindings are validated above but take no further part.
        if (b.policy.enabled) policies.push_back(b.policy);
    }
    // A null pointer as a success value, so callers must tell it apart from both a refusal and a
    // running collector.
    if (policies.empty()) return std::shared_ptr<CollectorCore>();

    const fs::path given(local.database_path);
    const fs::path name = given.filename();
    // The root directory is its own parent, so "/" is refused here.
    if (!given.has_parent_path() || given.parent_path() == given) {
        return std::unexpected(std::string("cannot resolve local capture storage directory"));
    }
    // A path ending in a slash, such as "/data/", has an empty filename.
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected(std::string("invalid local capture storage filename"));
    }
    std::error_code ec;
    // Just the directory is resolved, and it must already exist. With /data/link pointing to
    // /srv/x, "/data/link/cap.db" becomes "/srv/x/cap.db". The last component stays as given, so a
    // link there is still found by the checks below.
    const fs::path parent = fs::canonical(given.parent_path(), ec);
    if (ec) return std::unexpected(std::string("cannot resolve local capture storage directory"));
    const std::string path = (parent / name).string();

    // SQLite opens these names beside the database on its own, so they are checked before it gets
    // the path. They may well be missing.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        if (auto refused = check_local_capture_file(path + suffix, true)) return std::unexpected(std::move(*refused));
    }
    // Owner-only: the file holds captured requests and responses.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A new file is empty, which SQLite takes as a new database. With O_EXCL an existing file
    // gives EEXIST and keeps its content and mode.
    if (fd >= 0) {
        ::close(fd);
    } else if (errno != EEXIST) {
        return std::unexpected(std::string("cannot create local gateway capture database"));
    }
    // The file must exist by now, so a missing one is an error this time.
    if (auto refused = check_local_capture_file(path, false)) return std::unexpected(std::move(*refused));
    // Opened before the connection and kept for the writer's whole life, because closing it while
    // SQLite holds locks would drop them.
    auto file = std::make_unique<LinkWatch>(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file->linked()) return std::unexpected(std::string("cannot inspect local capture storage permissions"));

    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    // Wrapped before the result is tested, so a failed open is closed too. Without
    // SQLITE_OPEN_CREATE a file that has vanished is an error and not remade with other
    // permissions; NOMUTEX relies on one thread at a time using the connection.
    auto db = std::make_unique<LocalDatabase>(raw);
    if (opened != SQLITE_OK) return std::unexpected(std::string(kDatabaseFailed));
    sqlite3* h = db->get();

    // Comes before the schema batch, so a database with unknown tables is refused before its
    // journal mode or tables are changed.
    const auto foreign = query_int(h, kForeignTables);
    if (!foreign) return std::unexpected(std::string(kDatabaseFailed));
    if (*foreign != 0) {
        return std::unexpected(
            std::string("unsupported local capture database schema; preserve this file and use a fresh traffic database"));
    }
    // Later statements wait up to 100 milliseconds for another connection's lock before they fail.
    if (sqlite3_busy_timeout(h, 100) != SQLITE_OK) return std::unexpected(std::string(kDatabaseFailed));
    for (const SiblingSet& set : kSiblingSets) {
        if (auto refused = check_sibling_set(h, set)) return std::unexpected(std::move(*refused));
    }
    // The copy supplies the terminating zero that sqlite3_exec needs. It runs the statements in
    // order and stops at the first error.
    if (sqlite3_exec(h, std::string(kSchemaBatch).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return std::unexpected(std::string(kDatabaseFailed));
    }
    // Removes what expired while the store was closed and applies lowered limits before the first
    // new capture.
    if (!prune_local_capture_store(h, policies)) {
        return std::unexpected(std::string("cannot prune local capture database"));
    }

    if (auto refused = check_collector_bounds(configuration)) return std::unexpected(std::string(*refused));
    const std::uint64_t record_bytes = configuration.delivery.maximum_record_bytes;
    // For records of up to 1000 bytes the reserve is 3448, so maximum_bytes must be at least 4448
    // to hold the reserve and one record.
    const std::uint64_t reserve = 2 * record_bytes + 1448;
    if (configuration.delivery.maximum_bytes < reserve + record_bytes) {
        return std::unexpected(std::string("capture byte budget must fit destination preparation and one record"));
    }
    // The connection, the link watch and the policies move into the writer, so this function must
    // not use them afterwards.
    return CollectorCore::open_destination(
        configuration, reserve,
        std::make_unique<LocalStore>(std::move(db), std::move(file), std::move(policies), record_bytes));
}

}  // namespace cvn::capture
