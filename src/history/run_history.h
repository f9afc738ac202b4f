#pragma once

// The run history: one record per run in an SQLite database (history.db in the application
// folder). A record is begun when a run starts, brought up to date while it runs and
// completed when it ends, each write in a transaction of its own, so a process that dies
// inside a run leaves its record behind marked as running; the next open marks it
// unfinished. A database that cannot be read is moved aside and a new one started. The
// schema is versioned (PRAGMA user_version) and migrated forward step by step at open.
// Thread-safe: one connection, its calls serialised.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "history/run_record.h"
#include "support/log_sink.h"

struct sqlite3;

namespace korvane::history {

inline constexpr const char* kHistoryFileName = "history.db";
// The schema this build writes; older databases are migrated to it at open.
inline constexpr int kSchemaVersion = 2;

class RunHistory {
  public:
    // Opens or creates the database at `path`. A damaged file is moved aside (beside it, as
    // "history.db.damaged", "history.db.damaged.1" ...) with one log line, and a new one is
    // made. Records still marked running are completed as unfinished. None (with a log line)
    // when no database can be had there, or when it was written by a newer Korvane (it is
    // left as it is).
    [[nodiscard]] static std::unique_ptr<RunHistory> open(const std::filesystem::path& path,
                                                          LogSink& log);
    // Opens an existing database only to read it: nothing is repaired, migrated or completed
    // (a live run's record stays as it is). None, with the reason in `error`, when the file is
    // missing, unreadable or of a newer schema.
    [[nodiscard]] static std::unique_ptr<RunHistory> open_read_only(
        const std::filesystem::path& path, std::string& error);
    ~RunHistory();
    RunHistory(const RunHistory&) = delete;
    RunHistory& operator=(const RunHistory&) = delete;

    // Writes a new record (its id is ignored) and returns the id it got.
    [[nodiscard]] std::optional<std::int64_t> begin_run(const RunRecord& record, double now);
    // Replaces the figures of record `record.id` (its task rows too); `now` is kept as the
    // time of its last update, which an unfinished record takes as its end.
    [[nodiscard]] bool update_run(const RunRecord& record, double now);
    // The newest `limit` records, newest first.
    [[nodiscard]] std::vector<RunRecord> list_runs(std::size_t limit) const;
    // Records completed as unfinished when this store was opened.
    [[nodiscard]] int completed_at_open() const { return completed_at_open_; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    RunHistory(sqlite3* db, std::filesystem::path path);

    mutable std::mutex mutex_;  // serialises the connection's use
    sqlite3* db_;
    std::filesystem::path path_;
    int completed_at_open_ = 0;
};

}  // namespace korvane::history
