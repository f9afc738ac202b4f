/*
 * Stores run records in SQLite through one connection that a RunHistory owns and closes. Opening
 * for writing goes through a fixed chain: check the file, move a damaged one aside and try once
 * more, migrate the schema, then complete records still marked running; the read-only way skips
 * repair and accepts just the current schema. Afterwards callers begin, update and list runs, and
 * these calls take the same mutex because they share the connection. Writes run inside a
 * Transaction whose destructor rolls back, so an early return on failure leaves the earlier rows
 * in place. Small RAII wrappers hold the connection, statements and transactions, and their
 * declaration order decides what is released first.
 */
#include "history/run_history.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "support/file_system.h"

namespace korvane::history {

namespace {

// The schema, one step per version: step i brings a database from version i to i + 1.
constexpr std::array<const char*, kSchemaVersion> kMigrations = {
    // 1: runs and their per-task figures.
    "CREATE TABLE runs ("
    " id INTEGER PRIMARY KEY,"
    " kind TEXT NOT NULL,"
    " start_step TEXT NOT NULL DEFAULT '',"
    " started_at REAL NOT NULL,"
    " updated_at REAL NOT NULL,"
    " ended_at REAL,"
    " state TEXT NOT NULL,"
    " ending TEXT NOT NULL DEFAULT '',"
    " exit_code INTEGER,"
    " final_line TEXT NOT NULL DEFAULT '',"
    " recoveries INTEGER NOT NULL DEFAULT 0,"
    " races INTEGER NOT NULL DEFAULT 0,"
    " cars_bought INTEGER NOT NULL DEFAULT 0,"
    " cr_amount INTEGER NOT NULL DEFAULT 0,"
    " purchase_limit INTEGER,"
    " diagnostic_folder TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE run_tasks ("
    " run_id INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,"
    " position INTEGER NOT NULL,"
    " task TEXT NOT NULL,"
    " done INTEGER NOT NULL,"
    " target INTEGER NOT NULL,"
    " seconds REAL NOT NULL,"
    " PRIMARY KEY (run_id, position));",
    // 2: the global loops of a run; runs listed by their start.
    "ALTER TABLE runs ADD COLUMN loops INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX runs_by_start ON runs(started_at);",
};

// Lets unique_ptr own the connection while it is being checked, so that an early return closes it.
// Ownership ends with release(), when RunHistory takes over the closing.
struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

// One prepared statement, finalised when it goes out of scope.
class Statement {
  public:
    // A failed prepare is not reported here. It leaves a null statement, which step() turns into
    // SQLITE_ERROR, so a caller that checks only step() still notices bad SQL or an unreadable
    // file.
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            stmt_ = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    [[nodiscard]] bool ok() const { return stmt_ != nullptr; }
    // A plain int converts equally well to the integer and the double overload, so such a call is
    // ambiguous. That is why callers cast int fields to std::int64_t first.
    void bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
    void bind(int i, double v) { sqlite3_bind_double(stmt_, i, v); }
    void bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite take its own copy at once, so a temporary string may be
        // bound and destroyed before step() runs. Passing the size keeps the binding from
        // depending on the terminator.
        sqlite3_bind_text(stmt_, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void bind_null(int i) { sqlite3_bind_null(stmt_, i); }
    template <class T>
    void bind(int i, const std::optional<T>& v) {
        // An empty optional becomes SQL NULL, which list_runs turns back into an empty optional.
        // An integral value is widened to 64 bits so that it selects the integer overload: an
        // optional<int> holding 5 is bound as the 64-bit integer 5.
        if (v) {
            bind(i, static_cast<std::conditional_t<std::is_integral_v<T>, std::int64_t, T>>(*v));
        } else {
            bind_null(i);
        }
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }

    // The column readers count from 0, whereas bind() counts parameters from 1. They are
    // meaningful only after step() has returned SQLITE_ROW.
    std::int64_t int_at(int c) const { return sqlite3_column_int64(stmt_, c); }
    double real_at(int c) const { return sqlite3_column_double(stmt_, c); }
    // Needed before int_at or real_at on a nullable column, since SQLite converts NULL to 0 and
    // the two would look alike.
    bool null_at(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
    std::string text_at(int c) const {
        // The text is fetched before its byte count, because the fetch may convert the column and
        // the count must describe the converted text. SQL NULL gives a null pointer and so an
        // empty string.
        const unsigned char* text = sqlite3_column_text(stmt_, c);
        return text ? std::string(reinterpret_cast<const char*>(text),
                                  static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c)))
                    : std::string();
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A write transaction: rolled back unless committed.
class Transaction {
  public:
    // BEGIN IMMEDIATE takes the write lock at the start, so a competing writer is met here, under
    // the busy timeout, and not halfway through the statements. list_runs passes a plain BEGIN
    // because it only reads.
    explicit Transaction(sqlite3* db, const char* begin = "BEGIN IMMEDIATE")
        : db_(db), open_(exec(db, begin)) {}
    ~Transaction() {
        if (open_) {
            exec(db_, "ROLLBACK");
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    [[nodiscard]] bool began() const { return open_; }
    [[nodiscard]] bool commit() {
        if (!open_) {
            return false;
        }
        // Cleared before the COMMIT so that the destructor does not issue a second ROLLBACK,
        // whichever way the commit goes.
        open_ = false;
        if (exec(db_, "COMMIT")) {
            return true;
        }
        // A COMMIT refused as busy leaves the transaction open in SQLite. Without this rollback
        // the next BEGIN on the connection would fail.
        exec(db_, "ROLLBACK");
        return false;
    }

  private:
    sqlite3* db_;
    bool open_;
};

// The difference between damaged and failed decides what happens to the user's file:
// RunHistory::open moves a damaged one aside, but leaves it where it is after newer or failed.
enum class OpenOutcome { ok, damaged, newer, failed };

struct Opened {
    OpenOutcome outcome = OpenOutcome::failed;
    DbHandle db;
    int version = 0;
    std::string error;
};

// Opens the file and checks that it is a readable database of a version this build knows.
Opened open_checked(const std::filesystem::path& path) {
    Opened result;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path_to_utf8(path).c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite can hand back a connection even when the open fails. It is taken over before rc is
    // looked at, so it gets closed on the error path as well.
    result.db.reset(raw);
    if (rc != SQLITE_OK) {
        // Without a connection there is nothing to ask for a message, so the text comes from the
        // result code alone.
        result.error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        result.outcome = (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) ? OpenOutcome::damaged
                                                                       : OpenOutcome::failed;
        return result;
    }
    // Waits up to 2000 ms for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(raw, 2000);
    // SQLite keeps this setting per connection. It makes run_tasks.run_id refer to an existing run
    // and makes the ON DELETE CASCADE of the schema take effect.
    exec(raw, "PRAGMA foreign_keys = ON");
    {
        Statement check(raw, "PRAGMA quick_check");
        const int step = check.step();
        if (!check.ok() || step != SQLITE_ROW || check.text_at(0) != "ok") {
            // Locks, I/O errors and missing permissions say nothing about the content, so they
            // count as failed and the file stays in place. Problems reported as rows leave the
            // code at SQLITE_ROW, which is not in the list, and therefore count as damaged.
            const int code = sqlite3_errcode(raw);
            result.error = sqlite3_errmsg(raw);
            result.outcome =
                (code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_CANTOPEN ||
                 code == SQLITE_IOERR || code == SQLITE_READONLY || code == SQLITE_PERM)
                    ? OpenOutcome::failed
                    : OpenOutcome::damaged;
            return result;
        }
    }
    Statement version(raw, "PRAGMA user_version");
    if (version.step() != SQLITE_ROW) {
        result.error = sqlite3_errmsg(raw);
        result.outcome = OpenOutcome::damaged;
        return result;
    }
    // A newly created file reports 0, which passes as ok and makes migrate run the whole schema.
    // With kSchemaVersion at 2, a stored 3 is newer and a negative number is damaged.
    result.version = static_cast<int>(version.int_at(0));
    if (result.version < 0) {
        result.outcome = OpenOutcome::damaged;
    } else if (result.version > kSchemaVersion) {
        result.outcome = OpenOutcome::newer;
    } else {
        result.outcome = OpenOutcome::ok;
    }
    return result;
}

// Brings the database from `version` to kSchemaVersion, one transaction per step.
bool migrate(sqlite3* db, int version, std::string& error) {
    // A database at version 1 runs only kMigrations[1] and ends at 2; a new one at 0 runs both
    // steps; one already at 2 skips the loop. Steps that were committed stay when a later one
    // fails, and the next open continues from there.
    for (int v = version; v < kSchemaVersion; ++v) {
        Transaction tx(db);
        const std::string set_version = fmt::format("PRAGMA user_version = {}", v + 1);
        if (!tx.began() || !exec(db, kMigrations[static_cast<std::size_t>(v)]) ||
            !exec(db, set_version.c_str()) || !tx.commit()) {
            error = sqlite3_errmsg(db);
            return false;
        }
    }
    return true;
}

// The first free name beside `path`: NAME.damaged, NAME.damaged.1, ...
std::filesystem::path damaged_name(const std::filesystem::path& path) {
    std::filesystem::path candidate = path;
    candidate += ".damaged";
    std::error_code ec;
    // Existing names are passed over so that an earlier damaged copy is not overwritten. If
    // NAME.damaged and NAME.damaged.1 are there, the result is NAME.damaged.2. An error from
    // exists() reads as "not there" and ends the search.
    for (int n = 1; std::filesystem::exists(candidate, ec); ++n) {
        candidate = path;
        candidate += fmt::format(".damaged.{}", n);
    }
    return candidate;
}

// Moves the database and its journal files aside; the journal goes with it, so that it is
// never played into the new database.
bool move_aside(const std::filesystem::path& path, std::filesystem::path& moved_to) {
    moved_to = damaged_name(path);
    std::error_code ec;
    // The main file goes first. If it cannot be renamed, nothing has been touched yet and the
    // journal files still match it.
    std::filesystem::rename(path, moved_to, ec);
    if (ec) {
        return false;
    }
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        std::filesystem::path side = path;
        side += suffix;
        if (std::filesystem::exists(side, ec)) {
            // SQLite finds side files by appending the suffix to the database's name, so NAME-wal
            // becomes NAME.damaged-wal and still belongs to the moved copy.
            std::filesystem::path side_to = moved_to;
            side_to += suffix;
            std::filesystem::rename(side, side_to, ec);
            if (ec) {
                // A side file that cannot be moved is deleted instead, since under its old name it
                // would be taken for part of the new database.
                std::filesystem::remove(side, ec);
            }
        }
    }
    return true;
}

// Marks the records left running by a process that ended inside a run as unfinished; their
// end is their last update. Returns how many, or -1 on a failed write.
int complete_unfinished(sqlite3* db) {
    // An ending already stored is kept and only an empty one is filled in. When no record is
    // running the update changes nothing and the result is 0, which open() does not log.
    Transaction tx(db);
    if (!tx.began() || !exec(db,
                             "UPDATE runs SET state = 'unfinished', ended_at = updated_at,"
                             " ending = CASE WHEN ending = '' THEN 'unfinished' ELSE ending END"
                             " WHERE state = 'running'")) {
        return -1;
    }
    const int changed = sqlite3_changes(db);
    return tx.commit() ? changed : -1;
}

// Replaces the task rows as a whole. It opens no transaction itself: the caller's one keeps the
// old rows if an insert fails after the delete.
bool write_tasks(sqlite3* db, const RunRecord& record) {
    // The old rows must go first, because the new ones start again at position 0 and would collide
    // with them on the primary key (run_id, position).
    Statement clear(db, "DELETE FROM run_tasks WHERE run_id = ?1");
    clear.bind(1, record.id);
    if (clear.step() != SQLITE_DONE) {
        return false;
    }
    std::int64_t position = 0;
    for (const TaskFigures& t : record.tasks) {
        Statement insert(db,
                         "INSERT INTO run_tasks (run_id, position, task, done, target, seconds)"
                         " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        insert.bind(1, record.id);
        // The position is the index in record.tasks, 0, 1, 2 and so on; list_runs sorts by it to
        // give the tasks back in the same order.
        insert.bind(2, position++);
        insert.bind(3, t.task);
        insert.bind(4, static_cast<std::int64_t>(t.done));
        insert.bind(5, static_cast<std::int64_t>(t.target));
        insert.bind(6, t.seconds);
        if (insert.step() != SQLITE_DONE) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Takes ownership of an open connection. Private, so an instance comes from open() or
// open_read_only(), after their version checks.
RunHistory::RunHistory(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}

RunHistory::~RunHistory() {
    sqlite3_close(db_);
}

std::unique_ptr<RunHistory> RunHistory::open(const std::filesystem::path& path, LogSink& log) {
    Opened opened = open_checked(path);
    if (opened.outcome == OpenOutcome::damaged) {
        // The connection is closed before the files are renamed: an open database file cannot be
        // renamed on every platform, and SQLite must not go on using the side files.
        opened.db.reset();
        std::filesystem::path moved_to;
        if (!move_aside(path, moved_to)) {
            log.log(
                fmt::format("[History] 运行记录数据库已损坏，且无法移走: {}", path_to_utf8(path)),
                "ERROR");
            return nullptr;
        }
        log.log(fmt::format("[History] 运行记录数据库已损坏 ({})，已移至 {}，并新建数据库。",
                            opened.error, path_to_utf8(moved_to.filename())),
                "WARN");
        // One retry only. The path is free now, so the file is created anew at version 0; should
        // this attempt fail too, the checks below report it and no second file is moved.
        opened = open_checked(path);
    }
    if (opened.outcome == OpenOutcome::newer) {
        log.log(fmt::format(
                    "[History] 运行记录数据库来自更新版本的 Korvane (版本 {})，本次不记录运行。",
                    opened.version),
                "WARN");
        return nullptr;
    }
    if (opened.outcome != OpenOutcome::ok) {
        log.log(fmt::format("[History] 无法打开运行记录数据库 {}: {}", path_to_utf8(path),
                            opened.error),
                "ERROR");
        return nullptr;
    }
    std::string error;
    // Must come after the newer check, since migrate has no steps for a higher version, and before
    // complete_unfinished, which needs the runs table that a new file does not have yet.
    if (!migrate(opened.db.get(), opened.version, error)) {
        log.log(fmt::format("[History] 运行记录数据库升级失败: {}", error), "ERROR");
        return nullptr;
    }
    const int completed = complete_unfinished(opened.db.get());
    if (completed < 0) {
        log.log(
            fmt::format("[History] 无法写入运行记录数据库: {}", sqlite3_errmsg(opened.db.get())),
            "ERROR");
        return nullptr;
    }
    if (completed > 0) {
        log.log(fmt::format("[History] 上次有 {} 次运行未正常结束，已记为未完成。", completed),
                "WARN");
    }
    // release() passes the connection to the new object, whose destructor closes it from then on.
    std::unique_ptr<RunHistory> store(new RunHistory(opened.db.release(), path));
    store->completed_at_open_ = completed;
    return store;
}

namespace {

// Writes every figure of record `record.id` (inside the caller's transaction).
bool write_figures(sqlite3* db, const RunRecord& record, double now) {
    Statement update(db,
                     "UPDATE runs SET kind = ?2, start_step = ?3, started_at = ?4,"
                     " updated_at = ?5, ended_at = ?6, state = ?7, ending = ?8, exit_code = ?9,"
                     " final_line = ?10, recoveries = ?11, races = ?12, cars_bought = ?13,"
                     " cr_amount = ?14, purchase_limit = ?15, diagnostic_folder = ?16,"
                     " loops = ?17 WHERE id = ?1");
    update.bind(1, record.id);
    update.bind(2, std::string(run_kind_name(record.kind)));
    update.bind(3, record.start_step);
    update.bind(4, record.started_at);
    update.bind(5, now);
    update.bind(6, record.ended_at);
    update.bind(7, std::string(record_state_name(record.state)));
    update.bind(8, record.ending);
    update.bind(9, record.exit_code);
    update.bind(10, record.final_line);
    update.bind(11, static_cast<std::int64_t>(record.recoveries));
    update.bind(12, static_cast<std::int64_t>(record.races));
    update.bind(13, static_cast<std::int64_t>(record.cars_bought));
    update.bind(14, record.cr_amount);
    update.bind(15, record.purchase_limit);
    update.bind(16, record.diagnostic_folder);
    update.bind(17, static_cast<std::int64_t>(record.loops));
    // The order of these tests matters: sqlite3_changes reports the latest statement, so it is
    // read before write_tasks runs others. An unknown id changes 0 rows and gives false, which
    // makes the caller roll back.
    return update.step() == SQLITE_DONE && sqlite3_changes(db) == 1 && write_tasks(db, record);
}

}  // namespace

std::unique_ptr<RunHistory> RunHistory::open_read_only(const std::filesystem::path& path,
                                                       std::string& error) {
    std::error_code ec;
    // Checked first so that a missing path gets a plain reason instead of SQLite's general open
    // error.
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = "no such file";
        return nullptr;
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path_to_utf8(path).c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    DbHandle db(raw);
    if (rc != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return nullptr;
    }
    sqlite3_busy_timeout(raw, 2000);
    Statement version(raw, "PRAGMA user_version");
    if (version.step() != SQLITE_ROW) {
        error = sqlite3_errmsg(raw);
        return nullptr;
    }
    const auto v = version.int_at(0);
    // The version must match exactly, because nothing is migrated here and list_runs names columns
    // such as loops that version 1 lacks. A file at version 1 is refused, just as one at version 3
    // is.
    if (v != kSchemaVersion) {
        error = v > kSchemaVersion
                    ? fmt::format("written by a newer Korvane (schema {})", v)
                    : fmt::format("schema {} (Korvane updates it at its next start)", v);
        return nullptr;
    }
    return std::unique_ptr<RunHistory>(new RunHistory(db.release(), path));
}

std::optional<std::int64_t> RunHistory::begin_run(const RunRecord& record, double now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(db_);
    if (!tx.began()) {
        return std::nullopt;
    }
    // Creates the row only to obtain its id; the literals satisfy the NOT NULL columns that have
    // no default. write_figures then overwrites them within the same transaction, so other
    // connections do not see this interim row.
    Statement insert(db_,
                     "INSERT INTO runs (kind, started_at, updated_at, state)"
                     " VALUES ('pipeline', ?1, ?1, 'running')");
    insert.bind(1, record.started_at);
    if (insert.step() != SQLITE_DONE) {
        return std::nullopt;
    }
    RunRecord stored = record;
    // Read before write_figures, whose inserts into run_tasks would replace the last row id. The
    // mutex keeps other calls on this connection from doing the same.
    stored.id = sqlite3_last_insert_rowid(db_);
    if (!write_figures(db_, stored, now) || !tx.commit()) {
        return std::nullopt;
    }
    return stored.id;
}

bool RunHistory::update_run(const RunRecord& record, double now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction tx(db_);
    // If one link of the chain fails, the later ones are skipped and the destructor of tx undoes
    // what was written, so the previous figures and task rows survive together.
    return tx.began() && write_figures(db_, record, now) && tx.commit();
}

std::vector<RunRecord> RunHistory::list_runs(std::size_t limit) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RunRecord> records;
    // One read transaction: the runs and their task rows from the same state.
    Transaction tx(db_, "BEGIN");
    Statement runs(db_,
                   "SELECT id, kind, start_step, started_at, ended_at, state, ending, exit_code,"
                   " final_line, recoveries, races, cars_bought, cr_amount, purchase_limit,"
                   " diagnostic_folder, loops FROM runs ORDER BY started_at DESC, id DESC"
                   " LIMIT ?1");
    // Capped at 1073741824 before the signed cast. A 64-bit limit with all bits set would
    // otherwise turn into -1, which SQLite reads as no limit.
    runs.bind(1, static_cast<std::int64_t>(std::min<std::size_t>(limit, 1u << 30)));
    // The column numbers follow the order of the SELECT list above. Records with the same start
    // come out with the higher id first.
    while (runs.step() == SQLITE_ROW) {
        RunRecord r;
        r.id = runs.int_at(0);
        // A stored name that this build does not know still gives a usable record: the kind falls
        // back to pipeline here, and the state to unfinished below.
        r.kind = run_kind_from_name(runs.text_at(1)).value_or(RunKind::pipeline);
        r.start_step = runs.text_at(2);
        r.started_at = runs.real_at(3);
        if (!runs.null_at(4)) {
            r.ended_at = runs.real_at(4);
        }
        r.state = record_state_from_name(runs.text_at(5)).value_or(RecordState::unfinished);
        r.ending = runs.text_at(6);
        if (!runs.null_at(7)) {
            r.exit_code = static_cast<int>(runs.int_at(7));
        }
        r.final_line = runs.text_at(8);
        r.recoveries = static_cast<int>(runs.int_at(9));
        r.races = static_cast<int>(runs.int_at(10));
        r.cars_bought = static_cast<int>(runs.int_at(11));
        r.cr_amount = runs.int_at(12);
        if (!runs.null_at(13)) {
            r.purchase_limit = static_cast<int>(runs.int_at(13));
        }
        r.diagnostic_folder = runs.text_at(14);
        r.loops = static_cast<int>(runs.int_at(15));
        records.push_back(std::move(r));
    }
    // Each run's tasks are read by a query of their own. The transaction is never committed; its
    // destructor rolls it back after the statements are finalised, which loses nothing since only
    // reads took place.
    for (RunRecord& r : records) {
        Statement tasks(db_,
                        "SELECT task, done, target, seconds FROM run_tasks WHERE run_id = ?1"
                        " ORDER BY position");
        tasks.bind(1, r.id);
        while (tasks.step() == SQLITE_ROW) {
            r.tasks.push_back(TaskFigures{.task = tasks.text_at(0),
                                          .done = static_cast<int>(tasks.int_at(1)),
                                          .target = static_cast<int>(tasks.int_at(2)),
                                          .seconds = tasks.real_at(3)});
        }
    }
    return records;
}

}  // namespace korvane::history
