#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app/exit_status.h"
#include "app/run_control.h"
#include "app_fakes.h"
#include "platform/recording/recording_platform.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

using app_test::RecordingLog;
using app_test::RecordingUi;
using app_test::UiNotice;

// A ticked cycle of three tasks with the given targets; everything else at its default.
ControlValues default_controls() {
    // The entries are texts, as typed into the window, so a test can put in blanks, signs or words
    // as easily as numbers.
    ControlValues v;
    v.entry_race = "2";
    v.entry_car = "2";
    v.entry_cj = "2";
    v.entry_share = "890169683";
    // An empty amount leaves the purchase limit off, so the buy step is free to follow its own
    // count.
    v.entry_cr_amount = "";
    v.entry_global_loop = "10";
    v.entry_race_timeout = "300";
    // The three next entries make the ring race, buy, cj, race: after race comes 2, after buy 3,
    // after cj 1.
    v.entry_next1 = "2";
    v.entry_next2 = "3";
    v.entry_next3 = "1";
    return v;
}

// Builds a fresh RunControl for each test, with every collaborator recorded. Tests steer it
// through the plain fields at the end and through set_controls, and read the outcome after
// run_to_end.
class PipelineTest : public ::testing::Test {
  protected:
    // Settings and the run are built from the other members, so those must be declared, and thus
    // constructed, before them.
    PipelineTest()
        : settings(dir / "config.json", log, ui, controls),
          run(clock, ui, log, controls, settings, hotkeys) {
        ui.immediate = true;
        // Loading comes before the controls are set, so the test values stand whatever loading
        // does to the controls it was given. The log is emptied last, which lets tests compare the
        // complete list of lines of a run.
        settings.load_config();
        controls.set(default_controls());
        log.clear();

        // The hooks turn each outside effect into a text in events, in call order. That order is
        // what StartAndStopSequences compares, and the three names in key_table show up there as
        // the first three releases.
        RunHooks hooks;
        hooks.key_table = {"esc", "w", "up"};
        hooks.hw_key_up = [this](const std::string& key) { event("up " + key); };
        hooks.left_button_up = [this] { event("left up"); };
        hooks.save_config = [this] { event("save"); };
        hooks.start_diagnostic_trace_session = [this](const std::string& n) {
            event("trace " + n);
        };
        hooks.finish_diagnostic_trace_session = [this] { event("finish trace"); };
        run.set_hooks(hooks);

        // The lambdas read the fixture's fields when they are called, not when they are installed,
        // so a test can flip game_found or recovery_result later without handing the flows over
        // again.
        flows.check_and_focus_game = [this] { return game_found; };
        flows.attempt_recovery = [this] {
            ++recoveries;
            return recovery_result;
        };
        // Each flow counts up to its target, recording the step and the global loop.
        flows.logic_race = [this](int target) {
            // The behaviour is looked up at each call too; assigning race_behaviour before a run
            // is enough. A test that replaces a whole flow instead has to call set_flows again.
            return step("race", TaskKind::race, target, race_behaviour);
        };
        flows.logic_buy_car = [this](int target) {
            return step("buy", TaskKind::buy, target, buy_behaviour);
        };
        flows.logic_super_wheelspin = [this](int target) {
            return step("cj", TaskKind::cj, target, cj_behaviour);
        };
        run.set_flows(flows);
    }

    using Behaviour = std::function<bool(int target)>;

    // Stands in for a task. It records the call as name@loop, such as "buy@2" for buy in global
    // loop 2, then lets the behaviour decide, where false means the task failed. Without a
    // behaviour it succeeds and sets the counter to the target, so with a target of 2 the next
    // loop would find 2 here unless the run had put it back to 0.
    bool step(const std::string& name, TaskKind task, int target, const Behaviour& behaviour) {
        {
            // The lock ends before the behaviour runs. Some behaviours wait until the run is
            // stopped, and holding the mutex that long would block the hooks and the test thread,
            // which need it too.
            std::lock_guard<std::mutex> lock(mutex);
            steps.push_back(name + "@" + std::to_string(run.counters.global_loop()));
        }
        if (behaviour) {
            return behaviour(target);
        }
        if (run.counters.done(task) != 0) {
            // Only a flag is set on the worker; ChainingTable checks it after the run has ended.
            std::lock_guard<std::mutex> lock(mutex);
            stale_counter = true;  // counters must start from 0 in every global loop
        }
        run.counters.set_done(task, target);
        return true;
    }

    void event(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }

    // Runs one pipeline to its end. Joining first means that no step or event is still being
    // added; the UI work posted by the run is carried out after that, so the final notices are
    // there to check. It is used for refused starts too, where there is no worker to wait for.
    void run_to_end(const std::string& start) {
        run.start_pipeline(start);
        run.join_worker();
        ui.run_posted();
    }

    // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
    std::vector<std::string> steps_run() {
        std::lock_guard<std::mutex> lock(mutex);
        return steps;
    }

    // Edits the current values in place: fields the edit doesn't touch keep what an earlier edit
    // gave them. Table tests therefore assign default_controls() first in each row.
    void set_controls(const std::function<void(ControlValues&)>& edit) { controls.update(edit); }

    // Keep this order. Members are constructed from top to bottom, and settings and run take the
    // ones above them; destruction goes the other way, so run goes before what it was built from.
    testing::TempDir dir;
    VirtualClock clock;
    RecordingLog log;
    RecordingUi ui;
    SharedControlValues controls;
    platform::recording::RecordingHotkeys hotkeys;
    Settings settings;
    RunControl run;
    TaskFlows flows;

    // Guards steps, events and stale_counter, which are written during a run. The fields below
    // them are set by the tests between runs.
    std::mutex mutex;
    std::vector<std::string> steps;
    std::vector<std::string> events;
    bool stale_counter = false;
    bool game_found = true;
    bool recovery_result = true;
    // Atomic because it is raised during the run while the test thread may read it without taking
    // the mutex.
    std::atomic<int> recoveries{0};
    // An empty behaviour means that step does its own counting and succeeds.
    Behaviour race_behaviour, buy_behaviour, cj_behaviour;
};

// One row of the chaining table: the step to start at, the tick boxes of race, buy and cj, the raw
// texts of the next and loop entries, and the steps and ending they must lead to.
struct ChainCase {
    const char* name;
    const char* start;
    bool chk1, chk2, chk3;
    const char* next1;
    const char* next2;
    const char* next3;
    const char* loops;
    std::vector<std::string> expected;
    RunEnding ending;
};

// Pins down when the global loop advances: when the next step is not later in the order race, buy,
// cj than the one just done. Going to the same step counts as a new loop, and so does a step back
// that skips race.
TEST_F(PipelineTest, ChainingTable) {
    // In "buy after cj moves back" the first loop does race, buy and cj. The next entry of cj is
    // 2, an earlier step, so loop 2 begins at buy. After cj@2 the same move would open loop 3,
    // beyond the limit of 2, and the run ends. The limit is tested only on such a move, which is
    // why counts of 0 and -3 still get their first loop. Next entries outside 1 to 3 are pulled to
    // the nearest end, and unreadable ones take that step's default.
    const ChainCase cases[] = {
        {"cycle of three, two loops",
         "race",
         true,
         true,
         true,
         "2",
         "3",
         "1",
         "2",
         {"race@1", "buy@1", "cj@1", "race@2", "buy@2", "cj@2"},
         RunEnding::kCycleComplete},
        {"race chained to itself",
         "race",
         true,
         true,
         true,
         "1",
         "3",
         "1",
         "3",
         {"race@1", "race@2", "race@3"},
         RunEnding::kCycleComplete},
        {"buy after cj moves back",
         "race",
         true,
         true,
         true,
         "2",
         "3",
         "2",
         "2",
         {"race@1", "buy@1", "cj@1", "buy@2", "cj@2"},
         RunEnding::kCycleComplete},
        {"7 reads as 3 and 0 as 1",
         "race",
         true,
         true,
         true,
         "7",
         "3",
         "0",
         "2",
         {"race@1", "cj@1", "race@2", "cj@2"},
         RunEnding::kCycleComplete},
        {"loop count 0 runs the first loop",
         "race",
         true,
         true,
         true,
         "2",
         "3",
         "1",
         "0",
         {"race@1", "buy@1", "cj@1"},
         RunEnding::kCycleComplete},
        {"negative loop count",
         "buy",
         true,
         true,
         true,
         "2",
         "3",
         "1",
         "-3",
         {"buy@1", "cj@1"},
         RunEnding::kCycleComplete},
        {"unticked box ends after its task",
         "race",
         true,
         false,
         true,
         "2",
         "3",
         "1",
         "10",
         {"race@1", "buy@1"},
         RunEnding::kUnticked},
        {"unticked first box",
         "cj",
         false,
         true,
         false,
         "2",
         "3",
         "1",
         "10",
         {"cj@1"},
         RunEnding::kUnticked},
        {"next entry not a number takes the default",
         "race",
         true,
         true,
         true,
         "x",
         " 3 ",
         "",
         "2",
         {"race@1", "buy@1", "cj@1", "race@2", "buy@2", "cj@2"},
         RunEnding::kCycleComplete},
        {"start at cj",
         "cj",
         true,
         true,
         true,
         "2",
         "3",
         "1",
         "2",
         {"cj@1", "race@2", "buy@2", "cj@2"},
         RunEnding::kCycleComplete},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // All rows share one fixture, so what the previous row recorded has to go before the
            // next run.
            steps.clear();
            stale_counter = false;
        }
        log.clear();
        set_controls([&](ControlValues& v) {
            v = default_controls();
            v.var_chk1 = c.chk1;
            v.var_chk2 = c.chk2;
            v.var_chk3 = c.chk3;
            v.entry_next1 = c.next1;
            v.entry_next2 = c.next2;
            v.entry_next3 = c.next3;
            v.entry_global_loop = c.loops;
        });
        run_to_end(c.start);
        EXPECT_EQ(steps_run(), c.expected);
        EXPECT_EQ(run.last_run_ending(), c.ending);
        EXPECT_FALSE(stale_counter);
        EXPECT_FALSE(run.is_running.running());
        // The completion line must appear for a finished cycle and must be missing for a run ended
        // by an unticked box.
        EXPECT_EQ(log.has("达到设定的总循环次数，任务圆满结束。"),
                  c.ending == RunEnding::kCycleComplete);
        // Whatever the ending, the stop sequence runs last and writes the final line.
        EXPECT_EQ(log.lines().back(), "!!! 任务已停止，所有物理按键状态已强制重置");
    }
}

TEST_F(PipelineTest, TenLoopsOfThreeTasksEndAfterTheTenthSuperWheelspin) {
    run_to_end("race");
    const auto s = steps_run();
    // Three tasks in each of ten loops give 30 steps.
    ASSERT_EQ(s.size(), 30u);
    EXPECT_EQ(s.back(), "cj@10");
    EXPECT_TRUE(log.has("开启新一轮大循环 (2/10)"));
    EXPECT_TRUE(log.has("开启新一轮大循环 (10/10)"));
    // The move after cj@10 ends the run before an eleventh loop is announced.
    EXPECT_FALSE(log.has("开启新一轮大循环 (11/10)"));
    EXPECT_EQ(log.count("达到设定的总循环次数，任务圆满结束。"), 1);
}

TEST_F(PipelineTest, LoopLabelFollowsTheGlobalLoop) {
    set_controls([](ControlValues& v) { v.entry_global_loop = "3"; });
    run_to_end("race");
    std::vector<UiNotice> loops;
    // Task notices are left out, as they would come between the loop numbers; what remains is the
    // run state and the loop display in the order sent.
    for (const UiNotice& notice : ui.notices()) {
        if (std::holds_alternative<LoopProgress>(notice) ||
            std::holds_alternative<RunState>(notice)) {
            loops.push_back(notice);
        }
    }
    // The idle display, which shows the loop as "0 / 0", comes last.
    EXPECT_EQ(loops,
              (std::vector<UiNotice>{RunState::running, LoopProgress{1, 3}, LoopProgress{2, 3},
                                     LoopProgress{3, 3}, RunState::idle}));
}

TEST_F(PipelineTest, LoopCountEntryNotANumberReadsTheSettings) {
    // With an unreadable loop entry the count comes from the settings. The 1 differs from the 10
    // of the default controls, so the three steps expected below prove which source was used.
    settings.set_value("global_loops", 1);
    set_controls([](ControlValues& v) { v.entry_global_loop = "abc"; });
    run_to_end("race");
    EXPECT_EQ(steps_run(), (std::vector<std::string>{"race@1", "buy@1", "cj@1"}));
}

// A failure is followed by a recovery and another try at the same step, up to ten times in a row.
// The eleventh failure in a row ends the run without a recovery, so both rows count ten
// recoveries.
TEST_F(PipelineTest, TenRecoveriesAreToleratedAndTheEleventhFailureEndsTheRun) {
    struct Case {
        int failures;
        RunEnding ending;
        int recoveries;
    };
    for (const Case c :
         {Case{10, RunEnding::kUnticked, 10}, Case{11, RunEnding::kRecoveryExhausted, 10}}) {
        SCOPED_TRACE(c.failures);
        log.clear();
        recoveries = 0;
        int calls = 0;
        // Fails the first c.failures calls. With 10, call 11 succeeds and the unticked box ends
        // the run; with 11, call 11 is the failure too many. The locals are captured by reference,
        // which holds because run_to_end joins the worker within the same iteration.
        race_behaviour = [&](int) { return ++calls > c.failures; };
        set_controls([](ControlValues& v) { v.var_chk1 = false; });
        run_to_end("race");
        EXPECT_EQ(run.last_run_ending(), c.ending);
        EXPECT_EQ(recoveries.load(), c.recoveries);
        EXPECT_TRUE(log.has("正在进行全局恢复 (第 1/10 次允许的重试)..."));
        EXPECT_TRUE(log.has("正在进行全局恢复 (第 10/10 次允许的重试)..."));
        EXPECT_FALSE(log.has("正在进行全局恢复 (第 11/10 次允许的重试)..."));
        const bool exhausted = c.ending == RunEnding::kRecoveryExhausted;
        EXPECT_EQ(log.has("!!! 警告：连续 11 次触发断点恢复仍未能解决问题！"), exhausted);
        EXPECT_EQ(log.has("为防止游戏陷入死循环，强制终止当前所有任务，请人工检查游戏状态。"),
                  exhausted);
    }
}

TEST_F(PipelineTest, ASuccessResetsTheFailureCount) {
    // Each task fails six times before it succeeds: 18 failures in all, never 11 in a row.
    std::map<std::string, int> calls;
    // The name is captured by copy, since the parameter is gone once flaky returns; the map
    // outlives the run and is shared by reference. A new name starts at 0, so calls 1 to 6 fail
    // and call 7 succeeds.
    auto flaky = [&](const std::string& name) {
        return [&, name](int) { return ++calls[name] > 6; };
    };
    race_behaviour = flaky("race");
    buy_behaviour = flaky("buy");
    cj_behaviour = flaky("cj");
    // One loop lets each task succeed once, which makes the recoveries 3 times 6.
    set_controls([](ControlValues& v) { v.entry_global_loop = "1"; });
    run_to_end("race");
    EXPECT_EQ(run.last_run_ending(), RunEnding::kCycleComplete);
    EXPECT_EQ(recoveries.load(), 18);
}

// A retry after a recovery goes on from the count reached so far; only a new global loop puts the
// counter back to 0.
TEST_F(PipelineTest, ARetriedStepKeepsItsCounter) {
    int calls = 0;
    race_behaviour = [&](int target) {
        ++calls;
        // With a target of 4 the calls leave the counter at 1, 2, 3 and 4: three failures, three
        // recoveries, then success. If a retry started again from 0, no call would get past 1 and
        // the run would end with its recoveries used up.
        if (run.counters.done(TaskKind::race) >= target) {
            return true;
        }
        // One race per call, then a failure.
        return run.counters.count(TaskKind::race) >= target;
    };
    set_controls([](ControlValues& v) {
        v.entry_race = "4";
        v.var_chk1 = false;
    });
    run_to_end("race");
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(run.counters.done(TaskKind::race), 4);
    EXPECT_EQ(recoveries.load(), 3);
}

// Unlike a failed task, a failed recovery is not tried again: one step, one recovery, end of run.
TEST_F(PipelineTest, AFailedRecoveryEndsTheRun) {
    race_behaviour = [](int) { return false; };
    recovery_result = false;
    run_to_end("race");
    EXPECT_EQ(run.last_run_ending(), RunEnding::kRecoveryFailed);
    EXPECT_EQ(recoveries.load(), 1);
    EXPECT_TRUE(log.has("致命错误：连退回菜单/重启也失败了，彻底停止。"));
    EXPECT_EQ(steps_run().size(), 1u);
}

TEST_F(PipelineTest, AnInvalidBlueprintEndsWithoutRecovery) {
    race_behaviour = [this](int) {
        // The mark is what tells this failure from an ordinary one. A plain false would lead to a
        // recovery, which could not mend a wrong blueprint.
        run.counters.mark_invalid_blueprint();
        return false;
    };
    run_to_end("race");
    EXPECT_EQ(run.last_run_ending(), RunEnding::kInvalidBlueprint);
    EXPECT_EQ(recoveries.load(), 0);
    EXPECT_FALSE(log.has("正在进行全局恢复 (第 1/10 次允许的重试)..."));
    // The next run starts with the flag cleared.
    race_behaviour = nullptr;
    // The empty behaviour lets the race succeed by its own counting, so the unticked box ends this
    // run. A mark left over from the run before would show as another ending.
    set_controls([](ControlValues& v) { v.var_chk1 = false; });
    run_to_end("race");
    EXPECT_EQ(run.last_run_ending(), RunEnding::kUnticked);
}

TEST_F(PipelineTest, ExceptionsAndCountsThatAreNotNumbersAreFailuresNamedByStep) {
    int calls = 0;
    race_behaviour = [&](int) -> bool {
        if (++calls == 1) {
            throw std::runtime_error("boom");
        }
        return true;
    };
    set_controls([](ControlValues& v) {
        v.var_chk1 = true;
        v.var_chk2 = false;
    });
    recovery_result = true;
    int buy_calls = 0;
    buy_behaviour = [&](int) {
        ++buy_calls;
        return true;
    };
    // Race fails once by exception, then succeeds; buy's count, edited to a text that is not
    // a number while the run is live, fails the buy step every time.
    flows.logic_race = [this, &calls](int target) {
        // The exception is caught by the run, logged with the step's name and treated like a
        // returned false, so the race is called a second time after a recovery.
        if (++calls == 1) {
            throw std::runtime_error("boom");
        }
        // The text has to change while the run is live, because a start with such an entry is
        // refused. It also shows that a step's count is read when the step begins, not once at the
        // start.
        set_controls([](ControlValues& v) { v.entry_car = "abc"; });
        run.counters.set_done(TaskKind::race, target);
        return true;
    };
    run.set_flows(flows);
    run_to_end("race");
    EXPECT_TRUE(log.has("执行模块 race 时异常: boom"));
    // The race's success cleared its one failure, so buy has the full allowance: ten failures with
    // a recovery and an eleventh that ends the run. The count is read before the task is called,
    // hence no buy calls at all.
    EXPECT_EQ(log.count("执行模块 buy 时异常: invalid literal for int() with base 10: 'abc'"), 11);
    EXPECT_EQ(buy_calls, 0);
    EXPECT_EQ(run.last_run_ending(), RunEnding::kRecoveryExhausted);
}

// A count or a credit amount that cannot be read starts no run: nothing reaches the game,
// the log says which entry and why in one line, and the window shows it beside the entry.
TEST_F(PipelineTest, EntriesThatCannotBeReadStartNoRun) {
    // The field is a pointer to a member of ControlValues, so one loop can put a bad text into any
    // entry. The widget name and the short text are what the window shows; the line is what the
    // log gets.
    struct Case {
        std::string ControlValues::*field;
        const char* text;
        const char* widget;
        const char* beside;
        const char* line;
    };
    const Case cases[] = {
        {&ControlValues::entry_race, "abc", "entry_race", "不是整数",
         "「跑图次数」填写的“abc”不是整数，任务未开始。"},
        {&ControlValues::entry_car, " ", "entry_car", "不能为空",
         "「买车次数」不能为空，任务未开始。"},
        {&ControlValues::entry_cj, "2.5", "entry_cj", "不是整数",
         "「抽奖次数」填写的“2.5”不是整数，任务未开始。"},
        {&ControlValues::entry_cj, "99999999999999999999", "entry_cj", "数字过大",
         "「抽奖次数」填写的“99999999999999999999”数字过大，任务未开始。"},
        {&ControlValues::entry_cr_amount, "1k", "entry_cr_amount", "不是整数",
         "「CR数量」填写的“1k”不是整数，任务未开始。"},
        {&ControlValues::entry_stop_after, "2h", "entry_stop_after", "不是分钟数",
         "「定时停止」填写的“2h”不是分钟数，任务未开始。"},
        {&ControlValues::entry_stop_after, "-30", "entry_stop_after", "不能小于 0",
         "「定时停止」填写的“-30”不能小于 0，任务未开始。"},
        {&ControlValues::entry_stop_at, "24:00", "entry_stop_at", "不是 HH:MM 时间",
         "「定点停止」填写的“24:00”不是 HH:MM 时间，任务未开始。"},
        {&ControlValues::entry_stop_at, "6点", "entry_stop_at", "不是 HH:MM 时间",
         "「定点停止」填写的“6点”不是 HH:MM 时间，任务未开始。"},
        {&ControlValues::entry_stall_minutes, "十五", "entry_stall_minutes", "不是分钟数",
         "「卡死检测」填写的“十五”不是分钟数，任务未开始。"},
    };
    // Counts how often a run looks for the game, the first thing that would reach outside.
    std::atomic<int> lookups{0};
    flows.check_and_focus_game = [&] {
        ++lookups;
        return true;
    };
    run.set_flows(flows);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        log.clear();
        lookups = 0;
        set_controls([&](ControlValues& v) {
            v = default_controls();
            v.*c.field = c.text;
        });
        // All entries are checked whichever step is started: a bad race count also refuses a start
        // at buy or cj. That gives three refusals for each row and the same line three times.
        for (const char* step : {"race", "buy", "cj"}) {
            run_to_end(step);
        }
        EXPECT_FALSE(run.is_running.running());
        // These checks together say that the refusal comes before everything else a start does,
        // from the notice box and the saving to the search for the game.
        EXPECT_EQ(lookups.load(), 0);
        EXPECT_TRUE(steps_run().empty());
        EXPECT_TRUE(ui.boxes.empty()) << "the race notice comes after the entries are read";
        {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_TRUE(events.empty()) << events.front();  // no save, no trace, no release
        }
        EXPECT_EQ(log.lines(), std::vector<std::string>(3, c.line));
        EXPECT_EQ(ui.entry_problem(c.widget), std::optional<std::string>(c.beside));
    }
    // Mended, the entry's note is cleared and the run starts.
    set_controls([](ControlValues& v) {
        v = default_controls();
        v.var_chk1 = false;
    });
    run_to_end("race");
    EXPECT_EQ(steps_run(), std::vector<std::string>({"race@1"}));
    // An empty text, not a missing value, is how a cleared note reads.
    EXPECT_EQ(ui.entry_problem("entry_cr_amount"), std::optional<std::string>(""));
}

// A typed webhook address that is no http(s) address refuses the start like any entry, and
// its line shows the address masked: the token it may hold reaches no log.
TEST_F(PipelineTest, ATypedWebhookThatIsNoAddressStartsNoRunAndItsLineIsMasked) {
    std::atomic<int> lookups{0};
    flows.check_and_focus_game = [&] {
        ++lookups;
        return true;
    };
    run.set_flows(flows);
    log.clear();
    // Only the typed text is set, while the note is expected under the name entry_webhook.
    set_controls([](ControlValues& v) {
        v = default_controls();
        v.entry_webhook_typed = "ftp://files.example.com/drop/S3CRET?k=S3CRET";
    });
    run_to_end("race");
    EXPECT_EQ(lookups.load(), 0);
    // The line keeps the scheme and host, enough to recognise the entry, and puts asterisks in
    // place of the path and query.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"「通知地址」填写的“ftp://files.example.com/"
                                       "***”不是 http:// 或 https:// 地址，任务未开始。"});
    EXPECT_EQ(ui.entry_problem("entry_webhook"),
              std::optional<std::string>("不是 http:// 或 https:// 地址"));
    // Typed as an https address (or emptied), the run starts.
    for (const char* typed : {"https://hooks.example.com/S3CRET", ""}) {
        set_controls([typed](ControlValues& v) {
            v = default_controls();
            v.var_chk1 = false;
            v.entry_webhook_typed = typed;
        });
        run_to_end("race");
    }
    // One lookup for each of the two accepted starts; the refused one added none.
    EXPECT_EQ(lookups.load(), 2);
    EXPECT_EQ(ui.entry_problem("entry_webhook"), std::optional<std::string>(""));
}

// One amount and the limit it must give. No value means buying is not limited, while 0 is a real
// limit that allows no car at all.
struct CreditCase {
    const char* entry;
    int settings_amount;
    std::optional<int> limit;
    const char* line;
};

// Blanks and a plus sign around the amount are accepted, and a negative amount turns the limit
// off. An empty entry does so as well even with 500000 in the settings: unlike the loop count, the
// amount does not fall back to the saved value.
TEST_F(PipelineTest, PurchaseLimitFromTheCreditAmount) {
    const CreditCase cases[] = {
        {"50000", 0, 0, "已启用 CR 买车限制：CR=50000，总买车上限=0"},
        {"172000", 0, 2, "已启用 CR 买车限制：CR=172000，总买车上限=2"},
        {" +172000 ", 0, 2, "已启用 CR 买车限制：CR=172000，总买车上限=2"},
        {"", 500000, std::nullopt, "未启用 CR 买车限制，批量买车将按原设定执行。"},
        {"-5", 0, std::nullopt, "未启用 CR 买车限制，批量买车将按原设定执行。"},
    };
    for (const CreditCase& c : cases) {
        SCOPED_TRACE(c.entry);
        log.clear();
        settings.set_value("cr_amount", c.settings_amount);
        // Starts at -1, which no row expects, so a race that never ran cannot pass for "no limit".
        std::optional<int> seen_limit = -1;
        race_behaviour = [&](int) {
            seen_limit = run.counters.purchase_limit();
            return true;
        };
        set_controls([&](ControlValues& v) {
            v = default_controls();
            v.entry_cr_amount = c.entry;
            v.var_chk1 = false;
        });
        run_to_end("race");
        EXPECT_EQ(seen_limit, c.limit);
        EXPECT_TRUE(log.has(c.line));
    }
}

TEST_F(PipelineTest, BuyLimitOverridesTheNextStepAndEndsAfterTheSuperWheelspin) {
    // Like the real buy task: with the limit reached it buys nothing and sets the stop flag.
    buy_behaviour = [this](int) {
        const std::optional<int> limit = run.counters.purchase_limit();
        // The limit for 50000 is 0 and nothing has been bought, so 0 >= 0 holds on the first call
        // and the flag is set at once.
        if (limit && run.counters.total_bought() >= *limit) {
            run.counters.end_after_next_cj();
        }
        // Reaching the limit is a success; false would send the run into a recovery.
        return true;
    };
    set_controls([](ControlValues& v) {
        v.entry_cr_amount = "50000";
        v.entry_next2 = "1";  // the entry says race; the limit sends the run to cj
    });
    run_to_end("buy");
    // The flag changes two things: buy goes on to cj in spite of its next entry, and the run ends
    // after cj although its box is ticked and nine loops are left.
    EXPECT_EQ(steps_run(), (std::vector<std::string>{"buy@1", "cj@1"}));
    EXPECT_EQ(run.last_run_ending(), RunEnding::kBuyLimit);
    EXPECT_TRUE(log.has("CR 买车上限已触发，本轮超抽完成后停止整个循环，避免浪费新车。"));
}

// A run that finds no game does no step, yet it still passes through the stop sequence, so keys
// are released and the display returns to idle.
TEST_F(PipelineTest, NoGameEndsTheRunThroughTheStopSequence) {
    game_found = false;
    run_to_end("race");
    EXPECT_EQ(run.last_run_ending(), RunEnding::kNoGame);
    EXPECT_TRUE(steps_run().empty());
    EXPECT_EQ(ui.last<RunState>(), RunState::idle);
    EXPECT_EQ(log.count("!!! 任务已停止，所有物理按键状态已强制重置"), 1);
}

TEST_F(PipelineTest, StartAndStopSequences) {
    set_controls([](ControlValues& v) { v.var_chk1 = false; });
    run_to_end("buy");
    // The settings are saved before the trace opens, and the trace closes after the last release.
    // The first three releases follow the fixture's key_table; a second list of eleven comes after
    // it and repeats esc, w and up, so those appear twice.
    const std::vector<std::string> expected = {"save",     "trace pipeline:buy",
                                               "up esc",   "up w",
                                               "up up",    "up w",
                                               "up e",     "up y",
                                               "up enter", "up esc",
                                               "up up",    "up down",
                                               "up left",  "up right",
                                               "up space", "up backspace",
                                               "left up",  "finish trace"};
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(events, expected);
}

// A start at race asks first. Cancelling starts nothing and leaves the notice due for the next
// start; accepting it settles the matter for later runs.
TEST_F(PipelineTest, RaceNoticeIsShownUntilAcceptedOnce) {
    set_controls([](ControlValues& v) { v.var_chk1 = false; });
    ui.message_box_answer = 2;  // cancel
    // Called directly, to check that the refused start leaves no worker behind.
    run.start_pipeline("race");
    EXPECT_FALSE(run.is_running.running());
    EXPECT_FALSE(run.worker_active());
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].title, "循环跑图开始提示");
    EXPECT_EQ(ui.boxes[0].text,
              "为了兼容性，请务必将游戏界面设置到1080P窗口模式，关闭HDR。\n\n"
              "点击确定才会开始流程，本弹窗只会出现一次。");
    EXPECT_EQ(ui.boxes[0].flags, 0x31u);

    ui.message_box_answer = 1;
    run_to_end("race");
    EXPECT_EQ(ui.boxes.size(), 2u);
    EXPECT_EQ(steps_run().size(), 1u);
    run_to_end("race");
    run_to_end("buy");  // buy, cj, race: no notice on the way
    EXPECT_EQ(ui.boxes.size(), 2u);
    // One race from the accepted start, one from the next run, then buy, cj and race from the
    // last: five steps.
    EXPECT_EQ(steps_run().size(), 5u);
}

TEST_F(PipelineTest, ASecondStartAndASecondStopAreIgnored) {
    std::atomic<bool> inside{false};
    // Keeps the race going until the run is stopped, then reports a failure. After a stop that
    // failure must not count, so no recovery follows and the ending is kStopped.
    race_behaviour = [&](int) {
        inside = true;
        while (run.is_running.running()) {
            clock.sleep(0.05);
        }
        return false;
    };
    run.start_pipeline("race");
    // Waits until the worker is inside the race. Otherwise the second start and the stop could
    // come before the step had begun, and race@1 might be missing.
    while (!inside.load()) {
        std::this_thread::yield();
    }
    run.start_pipeline("race");
    run.start_pipeline("cj");
    // The first stop reports that it stopped the run; the second finds nothing to stop and says
    // so. The stop line is written once, though the worker also comes to its end afterwards.
    EXPECT_TRUE(run.stop_all());
    EXPECT_FALSE(run.stop_all());
    run.join_worker();
    EXPECT_EQ(steps_run(), (std::vector<std::string>{"race@1"}));
    EXPECT_EQ(log.count("!!! 任务已停止，所有物理按键状态已强制重置"), 1);
    EXPECT_EQ(run.last_run_ending(), RunEnding::kStopped);
    EXPECT_EQ(recoveries.load(), 0);
}

TEST_F(PipelineTest, F8FromTheListenerThreadStopsTheRun) {
    std::atomic<bool> inside{false};
    race_behaviour = [&](int) {
        inside = true;
        while (run.is_running.running()) {
            clock.sleep(0.05);
        }
        // Even a task that reports success after the stop leaves the ending at kStopped.
        return true;
    };
    run.start_hotkey_listener();
    ASSERT_TRUE(hotkeys.started());
    run.start_pipeline("race");
    while (!inside.load()) {
        std::this_thread::yield();
    }
    // The keys are pressed from a thread of their own, as a listener would deliver them. This
    // fixture sets no template test runner, so F3 only logs that the tool is not available, and
    // the pipeline goes on until F8.
    std::thread listener([this] {
        hotkeys.press(platform::kVkF3);
        hotkeys.press(0x41);
        hotkeys.press(platform::kVkF8);
    });
    listener.join();
    run.join_worker();
    ui.run_posted();
    EXPECT_FALSE(run.is_running.running());
    EXPECT_EQ(run.last_run_ending(), RunEnding::kStopped);
    EXPECT_TRUE(log.has("F3 模板测试工具暂未提供。"));
    EXPECT_EQ(ui.last<RunState>(), RunState::idle);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST_F(PipelineTest, F3RunsTheTemplateTestAsARunThatRefusesEveryOtherStart) {
    std::atomic<bool> inside{false};
    RunHooks hooks;
    hooks.key_table = {"esc"};
    hooks.hw_key_up = [this](const std::string& key) { event("up " + key); };
    hooks.left_button_up = [this] { event("left up"); };
    hooks.save_config = [this] { event("save"); };
    // The runner lasts until the run is stopped, which keeps the template test live while the
    // other starts are tried.
    hooks.template_test_runner = [&] {
        inside = true;
        while (run.is_running.running()) {
            clock.sleep(0.05);
        }
        event("runner done");
    };
    run.set_hooks(hooks);
    run.start_hotkey_listener();
    std::thread f3([this] { hotkeys.press(platform::kVkF3); });
    // Joining here proves that the key press returns while the runner is still busy. If the runner
    // ran on the pressing thread, this join would wait for an F8 that is sent only later.
    f3.join();
    while (!inside.load()) {
        std::this_thread::yield();
    }
    // A second F3 is refused with a line in the log; the pipeline start below is refused as well,
    // as the missing steps show.
    std::thread again([this] { hotkeys.press(platform::kVkF3); });
    again.join();
    run.start_pipeline("race");  // the test holds the run
    std::thread f8([this] { hotkeys.press(platform::kVkF8); });
    f8.join();
    run.join_worker();
    ui.run_posted();

    EXPECT_TRUE(steps_run().empty());
    EXPECT_EQ(log.count("已有任务正在运行，无法执行 F3 测图。"), 1);
    EXPECT_EQ(log.count("====== 开始 F3 测试原二阶段找图 ======"), 1);
    EXPECT_EQ(log.count("!!! 任务已停止，所有物理按键状态已强制重置"), 1);
    EXPECT_FALSE(run.is_running.running());
    const std::vector<UiNotice> notices = ui.notices();
    // The running state first, then the test's name with its progress of 12, idle at the end.
    ASSERT_GE(notices.size(), 3u);
    // The order of the later notices is left open; only the first and the last run state are
    // fixed.
    EXPECT_EQ(std::get<RunState>(notices.front()), RunState::running);
    EXPECT_NE(std::find(notices.begin(), notices.end(), UiNotice{app_test::TaskShown{"F3测图"}}),
              notices.end());
    EXPECT_NE(std::find(notices.begin(), notices.end(), UiNotice{TaskProgress{0, 12}}),
              notices.end());
    EXPECT_EQ(ui.last<RunState>(), RunState::idle);
    std::vector<std::string> seen;
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen = events;
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), "save"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "runner done"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "left up"), seen.end());
}

// A stop that lands during a recovery ends the run quietly: the recovery cut short is no
// failure, and the stop line is the run's last line.
TEST_F(PipelineTest, AStopDuringARecoveryEndsWithTheStopLineAlone) {
    race_behaviour = [](int) { return false; };
    flows.attempt_recovery = [this] {
        ++recoveries;
        // The stop comes from inside the recovery, so stop_all must return without waiting for the
        // run to end. The false that follows would mean kRecoveryFailed in a run that had not been
        // stopped.
        run.stop_all();
        return false;
    };
    run.set_flows(flows);
    run_to_end("race");
    EXPECT_EQ(run.last_run_ending(), RunEnding::kStopped);
    EXPECT_EQ(recoveries.load(), 1);
    const auto lines = log.lines();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "致命错误：连退回菜单/重启也失败了，彻底停止。"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "!!! 任务已停止，所有物理按键状态已强制重置"),
              1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "!!! 任务已停止，所有物理按键状态已强制重置");
}

// How the game control layer saw a failure decides how the run ends, and so its exit status.
TEST_F(PipelineTest, TheCauseOfAFailureNamesTheEndingAndItsExitStatus) {
    // One cause and its outcome. Rows without a game never reach a task, so their recovery cause
    // is not used; rows with a game leave the missing cause at its default.
    struct Case {
        bool game_found;
        GameMissing missing;
        RecoveryFailure failure;
        RunEnding ending;
        ExitStatus status;
    };
    for (const Case& c : {
             Case{false, GameMissing::not_found, {}, RunEnding::kNoGame, ExitStatus::kNoGame},
             Case{false,
                  GameMissing::splash_only,
                  {},
                  RunEnding::kSplashOnly,
                  ExitStatus::kSplashOnly},
             Case{true,
                  {},
                  RecoveryFailure::menu_not_reached,
                  RunEnding::kRecoveryFailed,
                  ExitStatus::kRecoveryFailed},
             Case{true,
                  {},
                  RecoveryFailure::game_gone,
                  RunEnding::kGameClosed,
                  ExitStatus::kGameClosed},
             Case{true,
                  {},
                  RecoveryFailure::video_memory,
                  RunEnding::kVideoMemory,
                  ExitStatus::kVideoMemory},
         }) {
        game_found = c.game_found;
        // The race fails and so does its first recovery, which brings the run straight to the
        // question why_recovery_failed answers. The same two results thus lead to three endings,
        // depending on the cause alone.
        race_behaviour = [](int) { return false; };
        recovery_result = false;
        // Both lambdas refer to the row of this iteration; they are replaced before the next run,
        // and this run is joined before the row changes.
        flows.why_game_missing = [&c] { return c.missing; };
        flows.why_recovery_failed = [&c] { return c.failure; };
        run.set_flows(flows);
        run_to_end("race");
        EXPECT_EQ(run.last_run_ending(), c.ending) << run_ending_name(c.ending);
        EXPECT_EQ(exit_status_for(run.last_run_ending()), c.status) << run_ending_name(c.ending);
    }
}

TEST(ExitStatus, CompletedAndStoppedRunsAreZeroAndEveryFailureHasItsOwnCode) {
    const RunEnding successes[] = {RunEnding::kCycleComplete, RunEnding::kUnticked,
                                   RunEnding::kBuyLimit, RunEnding::kStopped};
    for (const RunEnding ending : successes) {
        EXPECT_EQ(exit_status_for(ending), ExitStatus::kOk) << run_ending_name(ending);
    }
    const RunEnding failures[] = {RunEnding::kNoGame,           RunEnding::kSplashOnly,
                                  RunEnding::kInvalidBlueprint, RunEnding::kRecoveryExhausted,
                                  RunEnding::kRecoveryFailed,   RunEnding::kVideoMemory,
                                  RunEnding::kGameClosed};
    std::set<int> codes;
    const std::string help = exit_status_help();
    for (const RunEnding ending : failures) {
        const int code = static_cast<int>(exit_status_for(ending));
        EXPECT_GT(code, 2) << run_ending_name(ending);  // 1 and 2 are the start's own
        // Inserting a code that is already in the set gives false, so two endings sharing a code
        // would fail here.
        EXPECT_TRUE(codes.insert(code).second) << run_ending_name(ending);
        // The blanks on both sides keep a short code from matching inside a longer number in the
        // help text.
        EXPECT_NE(help.find("  " + std::to_string(code) + " "), std::string::npos) << code;
    }
}

}  // namespace
}  // namespace korvane
