// The local SQLite capture store: the configuration of `CaptureCollector.sqlite`, opening the
// database file with its checks (the file and its side files, tables of unknown stores, the
// tables of the two sibling stores that may share the file), the capture table, retention, the
// log checkpoint, and the writer that stores one row per settled capture on the collector's
// worker thread. The connection is used by one thread at a time: the opener, then the writer.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/collector.hpp"
#include "records/capture_config.hpp"

struct sqlite3;

namespace cvn::capture {

// The local store's configuration (local_json).
struct CaptureConfiguration {
    std::string database_path;
    std::vector<records::Binding> bindings;
    std::uint64_t queue_capacity = 0;
};

[[nodiscard]] records::Result<CaptureConfiguration> read_local_capture_configuration(std::string_view local_json);

// No enabled binding: nothing opened, no collector. Otherwise the running collector or the
// refusal's message.
using LocalOpen = std::expected<std::shared_ptr<CollectorCore>, std::string>;
[[nodiscard]] LocalOpen open_local_capture_collector(const records::Configuration& configuration,
                                                     const CaptureConfiguration& local);

// One entry's own metadata, a link at the last component not followed.
[[nodiscard]] std::optional<std::string> check_local_capture_file(const std::string& path, bool missing_ok);

// One open connection to the store's file; closed with the object.
class LocalDatabase {
public:
    explicit LocalDatabase(sqlite3* db) noexcept : db_(db) {}
    ~LocalDatabase();
    LocalDatabase(const LocalDatabase&) = delete;
    LocalDatabase& operator=(const LocalDatabase&) = delete;
    [[nodiscard]] sqlite3* get() const noexcept { return db_; }

private:
    sqlite3* db_;
};

// The expiry delete and the window prune of every policy, each followed by a checkpoint.
[[nodiscard]] bool prune_local_capture_store(sqlite3* db, const std::vector<records::Policy>& policies);
// "PRAGMA wal_checkpoint(TRUNCATE)": false on a failure or a busy log.
[[nodiscard]] bool checkpoint_local_capture_wal(sqlite3* db);

}  // namespace cvn::capture
