// The record a run leaves in the run history, on the simulated game in virtual time, and
// `korvane history` reading it back.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/history_command.h"
#include "app/korvane_bot.h"
#include "headless/headless_run.h"
#include "history/run_history.h"
#include "support/file_system.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

sim::Scenario short_races() {
    sim::Scenario s;
    s.search_delay = {0.3, 0.0};
    s.client_size = {1280, 720};
    s.drive_time = 3.0;
    return s;
}

// Plays one loop headless, copies the stored record out while the bot still exists, and compares
// it with what the simulated world says happened. The same folder then serves the check for the
// token and the history command.
TEST(RunHistoryRecord, ASimulatedRunLeavesItsRecordWithTheWorldsFigures) {
    testing::TempDir dir;
    testing::HeadlessRunParams params;
    params.scenario = short_races();
    params.app_dir = dir.path();
    // The race step hands on to step 2 and the buy step back to step 1, which completes the single
    // loop. The cj task is therefore never reached, and its target of 4 must be recorded with 0
    // done.
    params.set_controls = [](ControlValues& v) {
        v.entry_race = "2";
        v.entry_car = "1";
        v.entry_cj = "4";
        v.entry_cr_amount = "172000";
        v.entry_global_loop = "1";
        v.entry_share = "123456789";
        v.var_chk1 = true;
        v.entry_next1 = "2";
        v.var_chk2 = true;
        v.entry_next2 = "1";
        v.var_diagnostic_mode = true;
    };
    // A webhook whose address holds a token: nothing the run writes may show it.
    const std::string token = "T0KEN-in-the-address";
    params.before_start = [&](KorvaneBot& bot) {
        bot.settings.set_value("notify_webhook", "http://127.0.0.1:9/hook/" + token);
        bot.settings.set_value("diagnostic_mode", true);
    };
    std::vector<history::RunRecord> records;
    // A failed ASSERT inside this lambda leaves the lambda and not the test. `records` then stays
    // empty, and the size check after the run stops the test.
    params.after_end = [&](KorvaneBot& bot, sim::World&) {
        ASSERT_TRUE(bot.recorder.store());
        records = bot.recorder.store()->list_runs(10);
    };
    const testing::HeadlessRun run = testing::run_headless(params);
    ASSERT_EQ(run.ending, RunEnding::kCycleComplete);
    // Headless, the run's notice says that none is shown, once, after the end's line.
    const std::string notice = "[Korvane: 运行结束] 无界面运行：没有桌面通知。\n";
    const auto notice_at = run.printed.find(notice);
    ASSERT_NE(notice_at, std::string::npos) << run.printed;
    // Searching on from one character past the first match proves that the notice was printed
    // once.
    EXPECT_EQ(run.printed.find(notice, notice_at + 1), std::string::npos);
    // If the end's line were missing, find() would return npos, the largest value, and this check
    // would fail too.
    EXPECT_LT(run.printed.find("达到设定的总循环次数，任务圆满结束。"), notice_at);
    ASSERT_EQ(records.size(), 1u);
    const history::RunRecord& r = records[0];
    EXPECT_EQ(r.kind, history::RunKind::pipeline);
    EXPECT_EQ(r.start_step, "race");
    EXPECT_EQ(r.state, history::RecordState::finished);
    EXPECT_EQ(r.ending, "cycle_complete");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.final_line, "达到设定的总循环次数，任务圆满结束。");
    // Each figure is checked twice: against the world, which shows a wrong count in the record,
    // and against the number set above, which shows a run that did not play as planned.
    EXPECT_EQ(r.races, run.truth.races_finished);
    EXPECT_EQ(r.races, 2);
    EXPECT_EQ(r.cars_bought, run.truth.cars_bought);
    EXPECT_EQ(r.cars_bought, 1);
    EXPECT_EQ(r.cr_amount, 172000);
    EXPECT_EQ(r.purchase_limit, 2);
    EXPECT_EQ(r.recoveries, 0);
    EXPECT_EQ(r.loops, 1);
    ASSERT_TRUE(r.ended_at);
    // Both times come from the virtual clock, so their difference must agree with the run's
    // virtual length to within a second.
    EXPECT_NEAR(*r.ended_at - r.started_at, run.virtual_seconds, 1.0);
    // The rate covers the whole run and not just the race task: two races in a run of 120 seconds
    // would be 60 per hour.
    EXPECT_NEAR(history::races_per_hour(r), 2 * 3600.0 / (*r.ended_at - r.started_at), 1e-9);
    // Each of the three tasks has a row in a fixed order, whether it was played or not.
    ASSERT_EQ(r.tasks.size(), 3u);
    EXPECT_EQ(r.tasks[0].task, "race");
    EXPECT_EQ(r.tasks[0].done, 2);
    EXPECT_EQ(r.tasks[0].target, 2);
    EXPECT_GT(r.tasks[0].seconds, 0.0);
    EXPECT_EQ(r.tasks[1].task, "buy");
    EXPECT_EQ(r.tasks[1].done, 1);
    EXPECT_EQ(r.tasks[1].target, 1);
    EXPECT_EQ(r.tasks[2].task, "cj");
    EXPECT_EQ(r.tasks[2].done, 0);
    EXPECT_EQ(r.tasks[2].target, 4);
    // The two played tasks may take less than the whole run, since time can pass outside them, but
    // not more.
    EXPECT_EQ(r.tasks[0].seconds + r.tasks[1].seconds <= *r.ended_at - r.started_at, true);
    // Checked first because an empty folder name would turn the path below into a plain
    // "report.txt" in the working directory.
    ASSERT_FALSE(r.diagnostic_folder.empty());
    EXPECT_TRUE(std::filesystem::exists(path_from_utf8(r.diagnostic_folder) / "report.txt"));
    // The token is in the settings file, where the user put it, and in no other file.
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path(), ec)) {
        // Images are skipped because a text search says nothing about their pixels. The history
        // file is searched as raw bytes like the rest.
        if (!entry.is_regular_file() || entry.path().filename() == "config.json" ||
            entry.path().extension() == ".png" || entry.path().extension() == ".jpg") {
            continue;
        }
        EXPECT_EQ(testing::read_file(entry.path()).find(token), std::string::npos) << entry.path();
    }

    // `korvane history --json` reads the same record back, and leaves the file as it was.
    const std::string before = testing::read_file(dir / history::kHistoryFileName);
    std::ostringstream out, err;
    HistoryOptions options;
    options.json = true;
    options.app_dir = dir.path();
    // The record is found although the second argument names another folder, so `app_dir` in the
    // options takes precedence over it.
    ASSERT_EQ(run_history_command(options, "/nonexistent", out, err), 0) << err.str();
    const auto list = nlohmann::json::parse(out.str());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["races"], 2);
    EXPECT_EQ(list[0]["cars_bought"], 1);
    EXPECT_EQ(list[0]["ending"], "cycle_complete");
    EXPECT_EQ(list[0]["tasks"][1]["done"], 1);
    EXPECT_EQ(list[0]["purchase_limit"], 2);
    // Compares the whole file byte by byte, so even a write that leaves the records alone would
    // fail.
    EXPECT_EQ(testing::read_file(dir / history::kHistoryFileName), before);

    std::ostringstream table;
    options.json = false;
    ASSERT_EQ(run_history_command(options, "/nonexistent", table, err), 0);
    EXPECT_NE(table.str().find("cycle_complete"), std::string::npos) << table.str();
    EXPECT_NE(table.str().find("达到设定的总循环次数，任务圆满结束。"), std::string::npos);
}

TEST(HistoryCommand, ReadsItsArguments) {
    // A value may follow its option as the next argument or after an equals sign, and a path with
    // a space stays one argument.
    const auto parsed = parse_history_command({"--app-dir", "/tmp/a b", "--json", "--limit=3"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_TRUE(parsed.options->json);
    EXPECT_EQ(parsed.options->limit, 3u);
    EXPECT_EQ(parsed.options->app_dir, std::filesystem::path("/tmp/a b"));
    EXPECT_TRUE(parse_history_command({"--app-dir=/x"}).options);
    struct Bad {
        std::vector<std::string> args;
        const char* error;
    };
    // The last two cases guard against loose matching: a longer name that begins with "--json" is
    // unknown, and so is "--json" with a value, as it takes none.
    const Bad bad[] = {
        {{"--app-dir"}, "--app-dir needs a folder"},
        {{"--limit", "0"}, "--limit needs a whole number of at least 1"},
        {{"--limit", "x"}, "--limit needs a whole number of at least 1"},
        {{"--jsonx"}, "history: unknown argument '--jsonx'"},
        {{"--json=1"}, "history: unknown argument '--json=1'"},
    };
    for (const Bad& b : bad) {
        const auto p = parse_history_command(b.args);
        EXPECT_FALSE(p.options) << b.error;
        // The message is compared whole, so a change of its wording must be made here as well.
        EXPECT_EQ(p.error, b.error);
    }
}

// A missing history is a normal state with exit code 0, while one that cannot be read is an error
// with exit code 1.
TEST(HistoryCommand, AFolderWithoutHistoryHasNoRunsAndADamagedOneIsAnError) {
    testing::TempDir dir;
    HistoryOptions options;
    options.app_dir = dir.path();
    std::ostringstream out, err;
    EXPECT_EQ(run_history_command(options, "/nonexistent", out, err), 0);
    EXPECT_EQ(out.str(), "No runs recorded yet.\n");
    // Asking for the history must not create an empty file as a side effect.
    EXPECT_FALSE(std::filesystem::exists(dir / history::kHistoryFileName));

    testing::write_file(dir / history::kHistoryFileName, "not a database");
    // New streams, so that nothing printed by the first call can satisfy the search for the error.
    std::ostringstream out2, err2;
    EXPECT_EQ(run_history_command(options, "/nonexistent", out2, err2), 1);
    EXPECT_NE(err2.str().find("korvane history: cannot read "), std::string::npos) << err2.str();
    // Only Korvane's own start moves a damaged file aside.
    EXPECT_EQ(testing::read_file(dir / history::kHistoryFileName), "not a database");
}

}  // namespace
}  // namespace korvane
