/*
 * Covers the path of a log line from its raw message to the trace and the log box. The level is
 * inferred and the line formatted first; the trace then gets the message on the calling thread,
 * while the box text is posted through the UI port and waits there until run_posted(). The tests
 * therefore check the trace before running the posted calls and the box only after.
 */
#include <gtest/gtest.h>

#include <thread>

#include "diagnostics/log.h"
#include "log_fakes.h"
#include "support/time_format.h"

namespace korvane {
namespace {

using log_test::FakeTrace;
using log_test::FakeUi;

// An explicit level wins over the message text and is upper-cased. Without one, error words beat
// warning words, so a message with both gives ERROR. The level prefixes ignore case but count only
// at the very start, while the [Calibration] and [Diagnostic] tags are case-sensitive.
TEST(InferLogLevel, RulesInOrder) {
    struct Case {
        const char* message;
        const char* level;
        const char* want;
    };
    const Case cases[] = {
        {"保存配置失败: x", "", "WARN"},
        {"一切正常", "", "INFO"},
        {"", "", "INFO"},
        {"异常 和 警告", "", "ERROR"},
        {"致命错误", "", "ERROR"},
        {"[error] lower case prefix", "", "ERROR"},
        {"[Warn] x", "", "WARN"},
        {"模板未找到", "", "WARN"},
        {"警告: 配置项", "", "WARN"},
        {"[debug] x", "", "DEBUG"},
        {"[Calibration] scale 1.0", "", "DEBUG"},
        {"note [Diagnostic] opened", "", "DEBUG"},
        {"[calibration] lower case", "", "INFO"},
        {"[diagnostic] lower case", "", "INFO"},
        {" [ERROR] not at the start", "", "INFO"},
        {"x [WARN]", "", "INFO"},
        {"含致命", "warn", "WARN"},
        {"失败", "info", "INFO"},
        {"x", "Trace", "TRACE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(infer_log_level(c.message, c.level), c.want) << c.message << " / " << c.level;
    }
}

// INFO lines carry no level tag, and an empty message keeps the space after the last bracket.
TEST(FormatLogLine, LevelBetweenTimeAndMessageExceptInfo) {
    EXPECT_EQ(format_log_line("08:05:09", "WARN", "x 失败"), "[08:05:09] [WARN] x 失败");
    EXPECT_EQ(format_log_line("08:05:09", "INFO", "hello"), "[08:05:09] hello");
    EXPECT_EQ(format_log_line("23:59:59", "DEBUG", ""), "[23:59:59] [DEBUG] ");
}

TEST(LogChannel, TraceOnCallingThreadBoxOnUiThread) {
    // The offset is 3 h 25 min 7.75 s. The expected strings below come from format_local_time too,
    // so the test does not depend on the machine's time zone.
    VirtualClock clock(1767225600.0 + 3 * 3600 + 25 * 60 + 7.75);
    FakeUi ui;
    FakeTrace trace;
    Log log(clock, ui);
    log.set_trace(&trace);

    std::thread worker([&] { log.log("找图失败"); });
    // The id has to be read before join(), because a joined thread reports the default id.
    const auto worker_id = worker.get_id();
    worker.join();
    log.log("[Diagnostic] opened");
    log.log("plain", "info");

    const std::string hms = format_local_time(clock.now(), "%H:%M:%S");
    const std::string ts = format_local_time(clock.now(), "%Y-%m-%d %H:%M:%S");
    // All three lines are in the trace before any posted call has run, so the trace does not wait
    // for the UI thread.
    ASSERT_EQ(trace.lines.size(), 3u);
    EXPECT_EQ(trace.lines[0], (log_test::TraceLine{"WARN", "找图失败", ts, worker_id}));
    EXPECT_EQ(trace.lines[1], (log_test::TraceLine{"DEBUG", "[Diagnostic] opened", ts,
                                                   std::this_thread::get_id()}));
    EXPECT_EQ(trace.lines[2].level, "INFO");

    // Nothing reaches the box until the UI thread runs the posted calls, then in order.
    EXPECT_TRUE(ui.appended.empty());
    EXPECT_EQ(ui.pending(), 3u);
    ui.run_posted();
    EXPECT_EQ(ui.appended, (std::vector<std::string>{"[" + hms + "] [WARN] 找图失败\n",
                                                     "[" + hms + "] [DEBUG] [Diagnostic] opened\n",
                                                     "[" + hms + "] plain\n"}));
    EXPECT_EQ(log.log_box().text(), ui.appended[0] + ui.appended[1] + ui.appended[2]);

    // Without a trace the box still gets every line.
    log.set_trace(nullptr);
    log.log("later");
    ui.run_posted();
    EXPECT_EQ(trace.lines.size(), 3u);
    EXPECT_EQ(ui.appended.back(), "[" + hms + "] later\n");
}

TEST(LogChannel, ManyThreadsKeepEveryLine) {
    VirtualClock clock;
    FakeUi ui;
    FakeTrace trace;
    Log log(clock, ui);
    log.set_trace(&trace);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                log.log("t" + std::to_string(t) + " " + std::to_string(i));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    ui.run_posted();
    EXPECT_EQ(trace.lines.size(), 400u);
    EXPECT_EQ(ui.appended.size(), 400u);
    // 400 messages stay below the box's trim limit of 1200, so a missing line here means a lost
    // one and not a trimmed one.
    EXPECT_EQ(log.log_box().lines().size(), 400u);
}

// Fails on each append to the box, as a window might whose log box does not exist yet.
class ThrowingUi : public FakeUi {
  public:
    void log_box_append(const std::string&, std::size_t) override {
        throw std::runtime_error("no log box yet");
    }
};

TEST(LogChannel, BoxFailureIsIgnored) {
    VirtualClock clock;
    ThrowingUi ui;
    FakeTrace trace;
    Log log(clock, ui);
    log.set_trace(&trace);
    log.log("x");
    // run_posted() catches nothing, so an exception that Log let through would leave the test body
    // and fail it.
    ui.run_posted();
    EXPECT_EQ(trace.lines.size(), 1u);
}

}  // namespace
}  // namespace korvane
