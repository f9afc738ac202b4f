// The run history store on real SQLite files: records written and read back whole, the
// schema migrated from its first version, a process killed inside a run, damaged and newer
// files.

#include <sqlite3.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/run_history.h"
#include "support/file_system.h"
#include "testsupport/recording_log.h"
#include "testsupport/temp_dir.h"

namespace korvane::history {
namespace {

using korvane::testing::read_file;
using korvane::testing::RecordingLog;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// A pipeline record as a run begins, with its state and figures left at their defaults. The start
// time is 2026-01-01 00:00:00 UTC, the same moment the diagnostic folder's name spells out, and
// the Chinese characters in that path take non-ASCII text through the store.
RunRecord sample_record() {
    RunRecord r;
    r.kind = RunKind::pipeline;
    r.start_step = "race";
    r.started_at = 1767225600.0;
    r.cr_amount = 172000;
    r.purchase_limit = 2;
    r.diagnostic_folder = "/tmp/应用/debug/diagnostics/20260101_000000";
    return r;
}

// Completes a record two hours (7200 s) after its start. Its 40 races over those 2 hours are where
// the 20 races per hour expected below come from.
RunRecord finished(RunRecord r) {
    r.ended_at = r.started_at + 7200.0;
    r.state = RecordState::finished;
    r.ending = "cycle_complete";
    r.exit_code = 0;
    r.final_line = "达到设定的总循环次数，任务圆满结束。";
    r.tasks = {{"race", 40, 20, 6000.5}, {"buy", 2, 3, 300.0}, {"cj", 2, 3, 250.25}};
    r.loops = 2;
    r.recoveries = 3;
    r.races = 40;
    r.cars_bought = 2;
    return r;
}

// Runs one SQL text on the file (the test's own connection).
void sql(const std::filesystem::path& path, const std::string& text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_to_utf8(path).c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    // The message was copied above because this call releases it; null, the case without an error,
    // is accepted. The connection is closed before the check, since a failed ASSERT returns from
    // the function at once.
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

TEST(RunHistory, RecordsAreWrittenAndReadBackWhole) {
    TempDir dir;
    RecordingLog log;
    auto store = RunHistory::open(dir / kHistoryFileName, log);
    ASSERT_TRUE(store);
    EXPECT_TRUE(log.lines().empty());

    const auto first = store->begin_run(sample_record(), 1767225600.0);
    ASSERT_TRUE(first);
    RunRecord done = finished(sample_record());
    // The store gives out the id and update_run finds the record by it, so the local copy must
    // carry it before the update and before the whole-record comparison.
    done.id = *first;
    ASSERT_TRUE(store->update_run(done, *done.ended_at));

    RunRecord second = sample_record();
    second.kind = RunKind::template_test;
    second.start_step = "";
    second.started_at += 8000.0;
    // An absent limit has to come back absent and not as 0, which the comparison of whole records
    // checks.
    second.purchase_limit.reset();
    const auto second_id = store->begin_run(second, second.started_at);
    ASSERT_TRUE(second_id);
    second.id = *second_id;

    const std::vector<RunRecord> runs = store->list_runs(10);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], second);  // newest first, still running
    EXPECT_EQ(runs[1], done);
    EXPECT_DOUBLE_EQ(races_per_hour(runs[1]), 20.0);
    EXPECT_EQ(store->list_runs(1).size(), 1u);
    // An update of a record that does not exist writes nothing.
    RunRecord ghost = done;
    ghost.id = 999;
    EXPECT_FALSE(store->update_run(ghost, 0.0));
}

// The file is built by hand in the first layout, without a loops column and with user_version 1.
// Row 7 has to keep its id, ending and task figures through the migration, and the new column has
// to read 0 for it.
TEST(RunHistory, AFirstVersionDatabaseIsMigratedWithItsRecords) {
    TempDir dir;
    const auto path = dir / kHistoryFileName;
    sql(path,
        "CREATE TABLE runs (id INTEGER PRIMARY KEY, kind TEXT NOT NULL,"
        " start_step TEXT NOT NULL DEFAULT '', started_at REAL NOT NULL, updated_at REAL NOT NULL,"
        " ended_at REAL, state TEXT NOT NULL, ending TEXT NOT NULL DEFAULT '', exit_code INTEGER,"
        " final_line TEXT NOT NULL DEFAULT '', recoveries INTEGER NOT NULL DEFAULT 0,"
        " races INTEGER NOT NULL DEFAULT 0, cars_bought INTEGER NOT NULL DEFAULT 0,"
        " cr_amount INTEGER NOT NULL DEFAULT 0, purchase_limit INTEGER,"
        " diagnostic_folder TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE run_tasks (run_id INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,"
        " position INTEGER NOT NULL, task TEXT NOT NULL, done INTEGER NOT NULL,"
        " target INTEGER NOT NULL, seconds REAL NOT NULL, PRIMARY KEY (run_id, position));"
        "INSERT INTO runs VALUES (7, 'pipeline', 'buy', 100.0, 200.0, 200.0, 'finished',"
        " 'buy_limit', 0, 'line', 1, 0, 5, 430000, 5, '');"
        "INSERT INTO run_tasks VALUES (7, 0, 'buy', 5, 5, 90.0);"
        "PRAGMA user_version = 1;");
    RecordingLog log;
    auto store = RunHistory::open(path, log);
    ASSERT_TRUE(store);
    const auto runs = store->list_runs(5);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].id, 7);
    EXPECT_EQ(runs[0].ending, "buy_limit");
    EXPECT_EQ(runs[0].loops, 0);  // the column the second version added
    EXPECT_EQ(runs[0].tasks, (std::vector<TaskFigures>{{"buy", 5, 5, 90.0}}));
    EXPECT_TRUE(log.lines().empty());
    // The writing store is closed first, so that the read-only open below judges what the
    // migration left in the file.
    store.reset();
    std::string error;
    EXPECT_TRUE(RunHistory::open_read_only(path, error)) << error;  // now at this version
}

#ifndef _WIN32
TEST(RunHistory, AProcessKilledInsideARunLeavesItUnfinishedAndTheNextOpenCompletesIt) {
    TempDir dir;
    const auto path = dir / kHistoryFileName;
    // A real process is killed here, so SQLite gets no chance to finish or close anything. The
    // child must not fall through into the rest of the test, and each of its paths ends in _exit
    // or the signal.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RecordingLog log;
        auto store = RunHistory::open(path, log);
        // Assertions made in the child would be recorded only in its own copy of the test state,
        // so it reports by exit code instead: 3 for no store, 4 for a refused update, 5 if it
        // outlived the signal.
        if (!store) {
            _exit(3);
        }
        const auto id = store->begin_run(sample_record(), 1767225600.0);
        RunRecord progress = sample_record();
        progress.id = id.value_or(0);
        progress.races = 12;
        progress.tasks = {{"race", 12, 20, 900.0}};
        if (!store->update_run(progress, 1767226500.0)) {
            _exit(4);
        }
        raise(SIGKILL);  // no destructor, no close: the run never ends
        _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // True only when a signal ended the child; if it left early through _exit, the message shows
    // which code it gave.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);

    // A reader does not complete it: the run may still be live in another process.
    std::string error;
    auto reader = RunHistory::open_read_only(path, error);
    ASSERT_TRUE(reader) << error;
    ASSERT_EQ(reader->list_runs(5).size(), 1u);
    EXPECT_EQ(reader->list_runs(5)[0].state, RecordState::running);
    reader.reset();

    RecordingLog log;
    auto store = RunHistory::open(path, log);
    ASSERT_TRUE(store);
    // Opening for writing closes what was left running, and the count and the single log line both
    // speak of that one record.
    EXPECT_EQ(store->completed_at_open(), 1);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[History] 上次有 1 次运行未正常结束，已记为未完成。"});
    const auto runs = store->list_runs(5);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].state, RecordState::unfinished);
    EXPECT_EQ(runs[0].ending, "unfinished");
    // The end is the time passed to the child's last update, 900 s after the start, and not the
    // time of this open.
    EXPECT_EQ(runs[0].ended_at, 1767226500.0);  // its last update
    EXPECT_EQ(runs[0].races, 12);
    EXPECT_FALSE(runs[0].exit_code);
    // The database is whole, and a record begun now is the next one.
    const auto next = store->begin_run(sample_record(), 1767300000.0);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, runs[0].id + 1);
    store.reset();
    RecordingLog again;
    store = RunHistory::open(path, again);
    ASSERT_TRUE(store);
    // One and not two: the record completed at the earlier open is no longer running, so it is not
    // counted again.
    EXPECT_EQ(store->completed_at_open(), 1);  // the record begun above, never completed
    EXPECT_EQ(store->list_runs(5)[1].state, RecordState::unfinished);
}
#endif

// One kind of damaged content; the name becomes the suffix of the test's name, so it may hold only
// letters, digits and underscores.
struct DamageCase {
    const char* name;
    std::string bytes;
};

class DamagedHistory : public ::testing::TestWithParam<DamageCase> {};

// Runs once for each kind of damage. The old bytes must survive unchanged under a new name, while
// the store that is returned starts empty and takes records straight away.
TEST_P(DamagedHistory, IsMovedAsideWithOneLineAndANewOneStarted) {
    TempDir dir;
    const auto path = dir / kHistoryFileName;
    write_file(path, GetParam().bytes);
    RecordingLog log;
    auto store = RunHistory::open(path, log);
    ASSERT_TRUE(store);
    ASSERT_EQ(log.lines().size(), 1u);
    // rfind with position 0 matches only at the very start of the line. The reason in brackets
    // differs with the damage, so the line is checked on both sides of it.
    EXPECT_EQ(log.lines()[0].rfind("[History] 运行记录数据库已损坏 (", 0), 0u) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find("，已移至 history.db.damaged，并新建数据库。"), std::string::npos)
        << log.lines()[0];
    EXPECT_EQ(read_file(dir / "history.db.damaged"), GetParam().bytes);
    EXPECT_TRUE(store->list_runs(5).empty());
    EXPECT_TRUE(store->begin_run(sample_record(), 0.0));
    store.reset();

    // Damaged once more: the first copy aside is kept.
    write_file(path, GetParam().bytes);
    RecordingLog again;
    // The store is a temporary here and is closed once the check is done, before the files are
    // read.
    ASSERT_TRUE(RunHistory::open(path, again));
    EXPECT_EQ(read_file(dir / "history.db.damaged.1"), GetParam().bytes);
    EXPECT_EQ(read_file(dir / "history.db.damaged"), GetParam().bytes);
}

std::string header_then_noise() {
    // The length is given because the 16th byte is a zero, which would otherwise end the string
    // early. With this signature in place the file looks like a database until more than its first
    // bytes are read.
    std::string bytes("SQLite format 3\0", 16);
    bytes += std::string("\x10\x00\x01\x01\x00\x40\x20\x20", 8);
    bytes.resize(4096, '\xA5');
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    RunHistory, DamagedHistory,
    ::testing::Values(DamageCase{"Text", "this is not a database, just a text file\n"},
                      DamageCase{"HeaderThenNoise", header_then_noise()},
                      DamageCase{"Zeros", std::string(8192, '\0')}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

TEST(RunHistory, ATruncatedDatabaseIsMovedAside) {
    TempDir dir;
    const auto path = dir / kHistoryFileName;
    {
        // The store lives only in this block, so it is closed before the file is read and cut.
        RecordingLog log;
        auto store = RunHistory::open(path, log);
        ASSERT_TRUE(store);
        for (int i = 0; i < 40; ++i) {
            RunRecord r = finished(sample_record());
            r.final_line = std::string(1000, 'x');
            const auto id = store->begin_run(r, 0.0);
            ASSERT_TRUE(id);
        }
    }
    const std::string whole = read_file(path);
    // Ensures that the half kept is more than 4096 bytes: the start of the database stays intact
    // while content it refers to is gone.
    ASSERT_GT(whole.size(), 8192u);
    write_file(path, whole.substr(0, whole.size() / 2));
    RecordingLog log;
    auto store = RunHistory::open(path, log);
    ASSERT_TRUE(store);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(read_file(dir / "history.db.damaged"), whole.substr(0, whole.size() / 2));
    EXPECT_TRUE(store->list_runs(5).empty());
}

// A version above the known one must be refused by both ways of opening. The file is compared byte
// for byte, because even a harmless-looking write could spoil it for the program that made it.
TEST(RunHistory, ADatabaseOfANewerKorvaneIsLeftAsItIs) {
    TempDir dir;
    const auto path = dir / kHistoryFileName;
    sql(path, "CREATE TABLE future (x); PRAGMA user_version = 99;");
    const std::string before = read_file(path);
    RecordingLog log;
    EXPECT_FALSE(RunHistory::open(path, log));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[History] 运行记录数据库来自更新版本的 Korvane "
                                       "(版本 99)，本次不记录运行。"});
    EXPECT_EQ(read_file(path), before);
    std::string error;
    EXPECT_FALSE(RunHistory::open_read_only(path, error));
    EXPECT_EQ(error, "written by a newer Korvane (schema 99)");
}

TEST(RunHistory, AFolderThatCannotHoldTheFileGivesNoStore) {
    TempDir dir;
    RecordingLog log;
    // The parent folders do not exist, and SQLite creates a missing file but not a missing folder.
    EXPECT_FALSE(RunHistory::open(dir / "missing" / "folder" / kHistoryFileName, log));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("[History] 无法打开运行记录数据库 ", 0), 0u) << log.lines()[0];
}

}  // namespace
}  // namespace korvane::history

namespace korvane::history {
namespace {

// The process's local time zone set to UTC.
void use_utc() {
#ifdef _WIN32
    _putenv_s("TZ", "UTC");
    _tzset();
#else
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ value for local time. The setting lasts for the rest
    // of the process and is not restored.
    tzset();
#endif
}

TEST(RunTotals, RunsAreSummedPerLocalDayOldestFirst) {
    use_utc();
    auto run = [](double start, int races, int bought) {
        RunRecord r;
        r.started_at = start;
        r.races = races;
        r.cars_bought = bought;
        return r;
    };
    // Newest first, as the store lists them; two runs on 2026-01-02, one just before midnight.
    const std::vector<RunRecord> records = {run(1767312000.0 + 3600, 5, 1), run(1767312000.0, 7, 0),
                                            run(1767311999.0, 40, 3)};
    // 1767312000 is 2026-01-02 00:00:00 UTC, so the run one second earlier belongs to the day
    // before. The other two add up to 5 + 7 = 12 races and 1 + 0 = 1 car. In a zone east of UTC
    // all three would fall on one day, hence use_utc above.
    EXPECT_EQ(totals_by_day(records),
              (std::vector<DayTotals>{{"2026-01-01", 1, 40, 3}, {"2026-01-02", 2, 12, 1}}));
    EXPECT_TRUE(totals_by_day({}).empty());
}

}  // namespace
}  // namespace korvane::history
