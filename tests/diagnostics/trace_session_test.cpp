// Diagnostic trace sessions: when they open, what each record call writes and counts, the
// snapshot store, the report folder's name and the failures that must not disturb a run.

#include <gmock/gmock.h>

#include "diagnostics/trace_files.h"
#include "imaging/image_codec.h"
#include "trace_fixture.h"

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Splits at "\n" only. Blank lines inside the text are kept, a final line end adds no empty line,
// and an empty file gives an empty list.
std::vector<std::string> file_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::string text = read_file(path);
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        // Without this exit, npos + 1 would wrap to 0 and the loop would start again from the top
        // of the text.
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

// The lines of report.txt after its byte-order mark.
std::vector<std::string> report_lines(const std::filesystem::path& dir) {
    std::string text = read_file(dir / "report.txt");
    // An EXPECT, because the ASSERT macros need a function that returns void.
    EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    // The text goes through a temporary file so that file_lines can split it. The copy is removed
    // again, which leaves the report folder as the session made it.
    write_file(dir / "report.plain", text.substr(3));
    auto lines = file_lines(dir / "report.plain");
    std::filesystem::remove(dir / "report.plain");
    return lines;
}

// The returned lines include the one searched for. If it is absent the result is empty, so a
// comparison with expected lines then fails.
std::vector<std::string> tail_from(const std::vector<std::string>& lines,
                                   const std::string& first) {
    auto it = std::find(lines.begin(), lines.end(), first);
    return std::vector<std::string>(it, lines.end());
}

// Leaves hit, score and scale at their defaults, so the event is recorded as a miss.
MatchEvent miss_of(const std::string& name) {
    MatchEvent e;
    e.kind = "find_image_gray";
    e.name = name;
    e.region_name = "全界面";
    return e;
}

// Supplies the image itself, so these snapshots do not depend on the grabber. Without a key, the
// request's name takes over as the key.
SnapshotRequest snapshot(const std::string& name, std::optional<std::string> key = {}) {
    SnapshotRequest request;
    request.name = name;
    request.image_bgr = TraceTest::small_image();
    request.dedupe_key = std::move(key);
    return request;
}

// The folder is named after the fixture clock's start time, 2026-01-01 00:00:00. It holds the
// first session only; later ones in the same second get a suffix.
std::filesystem::path first_dir(const std::filesystem::path& diagnostics) {
    return diagnostics / "20260101_000000";
}

TEST_F(TraceTest, ModeOffCreatesNothingAndEveryCallIsANoOp) {
    EXPECT_FALSE(trace->start_diagnostic_trace_session("pipeline:race", false));
    // The log passes its lines on to the trace, so this call also checks that forwarding without a
    // session writes nothing.
    log.log("开始刷图", "INFO");
    trace->record_diagnostic_match(miss_of("VEI.png"));
    EXPECT_FALSE(trace->capture_diagnostic_snapshot(snapshot("miss_VEI_png")).has_value());
    trace->finish_diagnostic_trace_session();

    EXPECT_FALSE(std::filesystem::exists(app_dir.path() / "debug"));
    EXPECT_FALSE(trace->diagnostic_trace().has_value());
    EXPECT_EQ(log.lines().size(), 1u);  // only the line logged by the test itself
}

// The captures folder exists from the start, but events.jsonl appears only with the first recorded
// match. Part six is therefore a heading directly followed by the next one. The closing line is
// not in part seven, because the report is built before that line is logged.
TEST_F(TraceTest, SessionWithoutSearchesHasNoEventsFileAndAnEmptyPartSix) {
    ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:buy", true));
    log.log("开始买车", "INFO");
    trace->finish_diagnostic_trace_session();

    const auto dir = first_dir(diagnostics_dir());
    EXPECT_FALSE(std::filesystem::exists(dir / "events.jsonl"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "captures"));
    const std::string d = trace_files::path_to_utf8(dir);
    EXPECT_THAT(tail_from(report_lines(dir), "五、关键失败截图"),
                ElementsAre("五、关键失败截图", "- 本次没有生成失败截图。", "",
                            "六、识图流水（按真实运行顺序）", "七、运行日志（玩家可直接阅读）",
                            "1. [2026-01-01 00:00:00] [DEBUG] [Diagnostic] 已开启诊断记录: " + d,
                            "2. [2026-01-01 00:00:00] [INFO] 开始买车"));
    const Json summary = Json::parse(read_file(dir / "summary.json"));
    EXPECT_EQ(summary["event_count"], 0);
    EXPECT_EQ(summary["window_info"], Json::object());
    EXPECT_EQ(summary["calibration"], Json::object());
    // The window and calibration lines of the report show "-" for every missing value.
    const auto lines = report_lines(dir);
    EXPECT_THAT(lines, ::testing::Contains("- 窗口坐标: (-, -)"));
    EXPECT_THAT(lines, ::testing::Contains("- 窗口尺寸: - x -"));
    EXPECT_THAT(lines, ::testing::Contains("- 锚点分数: -"));
}

// The mark belongs to the creation of the file, not to each append. A second one would sit at the
// start of a later line, where the read-back does not skip it.
TEST_F(TraceTest, LogsFileHasOneByteOrderMarkAtItsStart) {
    ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:race", true));
    for (int i = 0; i < 5; ++i) {
        log.log("第 " + std::to_string(i) + " 行", "");
    }
    const std::string text = read_file(first_dir(diagnostics_dir()) / "logs.jsonl");
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
    // The search starts at 1 to pass over the mark already found at 0.
    EXPECT_EQ(text.find("\xEF\xBB\xBF", 1), std::string::npos);
    // The session's own opening line plus the five logged here.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
    EXPECT_EQ(trace->diagnostic_trace()->log_count, 6);
}

// A level of "warn" is stored as WARN and an empty one as INFO. A given time is written as it is,
// while a call without one takes the clock's. The DEBUG count comes from the session's opening
// line, which is also why the checks on the file begin at index 1.
TEST_F(TraceTest, LevelIsUpperCasedAndCountedPerLevel) {
    ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:race", true));
    trace->record_diagnostic_log("warn", "a", "2026-01-01 08:05:09");
    trace->record_diagnostic_log("", "b");
    const auto record = trace->diagnostic_trace();
    EXPECT_EQ(record->log_levels, (Json{{"DEBUG", 1}, {"WARN", 1}, {"INFO", 1}}));
    const auto lines = file_lines(first_dir(diagnostics_dir()) / "logs.jsonl");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1],
              R"({"ts": "2026-01-01 08:05:09", "kind": "log", "level": "WARN", "message": "a"})");
    EXPECT_EQ(lines[2],
              R"({"ts": "2026-01-01 00:00:00", "kind": "log", "level": "INFO", "message": "b"})");
}

// The summary takes its count from the session's counters and says 3, while the report reads the
// events back from the file and shows only what still parses. The numbering follows the surviving
// events, so the third one becomes number 1.
TEST_F(TraceTest, HandDamagedEventLineIsSkippedButStillCounted) {
    ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:race", true));
    trace->record_diagnostic_match(miss_of("first.png"));
    trace->record_diagnostic_match(miss_of("second.png"));
    trace->record_diagnostic_match(miss_of("third.png"));
    const auto dir = first_dir(diagnostics_dir());
    auto lines = file_lines(dir / "events.jsonl");
    ASSERT_EQ(lines.size(), 3u);
    lines[0] = lines[0].substr(0, lines[0].size() / 2);  // a line cut in half
    lines[1] = "[1, 2, 3]";                              // valid JSON, but not an object
    // The extra "\n" adds a blank line, which must be skipped without taking a number.
    write_file(dir / "events.jsonl", lines[0] + "\n" + lines[1] + "\n\n" + lines[2] + "\n");
    trace->finish_diagnostic_trace_session();

    EXPECT_EQ(Json::parse(read_file(dir / "summary.json"))["event_count"], 3);
    const auto report = report_lines(dir);
    EXPECT_THAT(report, ::testing::Contains("1. [2026-01-01 00:00:00] find_image_gray: third.png"));
    EXPECT_THAT(report, ::testing::Not(::testing::Contains(HasSubstr("first.png"))));
    EXPECT_THAT(report,
                ::testing::Not(::testing::Contains(StartsWith("2. [2026-01-01 00:00:00] find"))));
    // The report was made: no error line, only the closing line after it.
    EXPECT_THAT(log.lines().back().second, StartsWith("[Diagnostic] 诊断记录已保存: "));
}

// A scale of 0 is treated like an unset one and written as 1.0, whereas 0.8 is kept. For the score
// the default is itself 0.0, so unset and zero give the same text. An event without extra data
// gets no such key at all.
TEST_F(TraceTest, ScoreAndScaleOfNoneOrZeroAreWrittenAsDefaults) {
    ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:race", true));
    MatchEvent none = miss_of("none.png");
    MatchEvent zero = miss_of("zero.png");
    zero.score = 0.0;
    zero.scale = 0.0;
    MatchEvent given = miss_of("given.png");
    given.score = 0.5;
    given.scale = 0.8;
    for (const auto& e : {none, zero, given}) {
        trace->record_diagnostic_match(e);
    }
    const auto lines = file_lines(first_dir(diagnostics_dir()) / "events.jsonl");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], HasSubstr(R"("hit": false, "score": 0.0, "scale": 1.0, "mode": "原图")"));
    EXPECT_THAT(lines[1], HasSubstr(R"("score": 0.0, "scale": 1.0,)"));
    EXPECT_THAT(lines[2], HasSubstr(R"("score": 0.5, "scale": 0.8,)"));
    EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("extra")));
    const auto record = trace->diagnostic_trace();
    EXPECT_EQ(record->event_count, 3);
    // A given score of 0.5 does not make a hit: the counters go by the event's hit flag.
    EXPECT_EQ(record->miss_count, 3);
    EXPECT_EQ(record->hit_count, 0);
}

// A key is good for one snapshot per session, so a search that fails in a loop leaves one picture.
// The caller puts the region into the key, and the same template missed elsewhere is therefore
// captured again under the same name.
TEST_F(TraceTest, SnapshotsAreDeduplicatedPerKeyWithTheRegionInTheKey) {
    ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:race", true));
    const auto captures = first_dir(diagnostics_dir()) / "captures";
    const auto miss = [&](const std::string& region) {
        return trace->capture_diagnostic_snapshot(
            snapshot("miss_eventlab_png", "miss:eventlab.png:" + region));
    };
    const auto first = miss("中间");
    ASSERT_TRUE(first.has_value());
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(miss("中间").has_value());  // the same failing search in a loop
    }
    const auto other_region = miss("全界面");
    ASSERT_TRUE(other_region.has_value());
    EXPECT_EQ(*first, trace_files::path_to_utf8(captures / "001_miss_eventlab_png.png"));
    // Number 002 follows 001 directly, although five calls in between were refused: a refused call
    // uses up no number.
    EXPECT_EQ(*other_region, trace_files::path_to_utf8(captures / "002_miss_eventlab_png.png"));

    // Without a key the name is the key.
    EXPECT_TRUE(trace->capture_diagnostic_snapshot(snapshot("invalid_blueprint")).has_value());
    EXPECT_FALSE(trace->capture_diagnostic_snapshot(snapshot("invalid_blueprint")).has_value());
    const auto record = trace->diagnostic_trace();
    EXPECT_EQ(record->capture_count, 3);
    EXPECT_EQ(record->captures.size(), 3u);
    // Counting the files on disk shows that refused calls wrote nothing, which the counters alone
    // would not prove.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(captures),
                            std::filesystem::directory_iterator()),
              3);
}

TEST_F(TraceTest, SnapshotFileNamesUseSafeNames) {
    struct Case {
        std::string name;
        std::string file;
    };
    // Each character other than a letter, a digit, "-" or "_" becomes one underscore: the tab and
    // ":*?" give four. This works on characters, not bytes, so Chinese and full-width letters stay
    // whole. The slash is replaced too, which keeps the file directly in captures. An empty name
    // becomes "capture".
    const std::vector<Case> cases = {
        {"miss_VEI_png", "001_miss_VEI_png.png"},
        {"a b.c", "002_a_b_c.png"},
        {"", "003_capture.png"},
        {"车辆 列表/新车", "004_车辆_列表_新车.png"},
        {"x-y_z9", "005_x-y_z9.png"},
        {"ａｂ①\t:*?", "006_ａｂ①____.png"},
    };
    ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:race", true));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate key for each case, so that none is refused as a repeat.
        const auto path = trace->capture_diagnostic_snapshot(snapshot(c.name, "key:" + c.file));
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(trace_files::path_from_utf8(*path).filename(),
                  trace_files::path_from_utf8(c.file));
    }
}

// With no image in the request, the grabber is called exactly once with the requested rectangle,
// and its picture is what ends up in the file.
TEST_F(TraceTest, SnapshotWithoutImageCapturesTheRegion) {
    ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:race", true));
    SnapshotRequest request;
    request.name = "miss_buy_new_car";
    request.region = platform::Rect{10, 20, 30, 40};
    request.dedupe_key = "miss:buy_new_car";
    const auto path = trace->capture_diagnostic_snapshot(request);
    ASSERT_TRUE(path.has_value());
    EXPECT_THAT(captured_regions, ElementsAre(platform::Rect{10, 20, 30, 40}));
    const cv::Mat written = imaging::read_image_file(*path, imaging::DecodeMode::Color);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(cv::norm(written, small_image(7), cv::NORM_INF), 0.0);
}

// Fails first at the grab and then at the write, and repeats the same key each time. The key and
// the number are used up only by a written file; otherwise the last call would be refused or its
// file would not be numbered 001.
TEST_F(TraceTest, FailedCaptureOrWriteCountsNothingAndTheKeyMayBeRetried) {
    ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:race", true));
    const auto captures = first_dir(diagnostics_dir()) / "captures";
    SnapshotRequest request;
    request.name = "miss_skillcar_liketag";
    request.dedupe_key = "miss:skillcar_liketag";

    next_capture = cv::Mat();  // the grabber returns no image
    EXPECT_FALSE(trace->capture_diagnostic_snapshot(request).has_value());

    next_capture = small_image(1);
    // Plain remove is enough, since the folder is still empty after the failed grab. The file put
    // in its place then makes any path below it impossible to create.
    std::filesystem::remove(captures);
    write_file(captures, "not a folder");  // the PNG cannot be written
    EXPECT_FALSE(trace->capture_diagnostic_snapshot(request).has_value());
    EXPECT_EQ(trace->diagnostic_trace()->capture_count, 0);

    std::filesystem::remove(captures);
    std::filesystem::create_directory(captures);
    const auto path = trace->capture_diagnostic_snapshot(request);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(trace_files::path_from_utf8(*path).filename(), "001_miss_skillcar_liketag.png");
}

// The exception must stay inside the snapshot call, which reports it like any other failure, by
// returning no path and counting nothing.
TEST_F(TraceTest, ThrowingGrabberIsASnapshotFailure) {
    trace = std::make_unique<DiagnosticTrace>(
        app_dir.path(), clock, log,
        [](std::optional<platform::Rect>) -> cv::Mat { throw std::runtime_error("grab"); }, nullptr,
        nullptr, "\n");
    // The assignment above destroyed the fixture's trace, so the log must point to the new one
    // before the session start logs its first line.
    log.trace = trace.get();
    ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:race", true));
    SnapshotRequest request;
    request.name = "x";
    EXPECT_FALSE(trace->capture_diagnostic_snapshot(request).has_value());
    EXPECT_EQ(trace->diagnostic_trace()->capture_count, 0);
}

// The suffix starts at _2 for the second session of a second. The first session's files are
// compared byte for byte after two more sessions have run, so any append or overwrite in the old
// folder would show.
TEST_F(TraceTest, SessionsInTheSameSecondGetSuffixedFoldersAndLeaveEarlierOnesAlone) {
    ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:race", true));
    trace->record_diagnostic_match(miss_of("VEI.png"));
    trace->finish_diagnostic_trace_session();
    const auto first = first_dir(diagnostics_dir());
    std::map<std::string, std::string> before;
    for (const char* name : {"events.jsonl", "logs.jsonl", "summary.json", "report.txt"}) {
        before[name] = read_file(first / name);
    }

    for (const char* suffix : {"_2", "_3"}) {
        ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:cj", true));
        EXPECT_EQ(trace->diagnostic_trace()->report_dir,
                  diagnostics_dir() / (std::string("20260101_000000") + suffix));
        trace->record_diagnostic_match(miss_of("other.png"));
        trace->finish_diagnostic_trace_session();
    }
    for (const auto& [name, bytes] : before) {
        EXPECT_EQ(read_file(first / name), bytes) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(diagnostics_dir() / "20260101_000000_3" / "report.txt"));

    // In a new second the plain name is free again, so no suffix is added.
    clock.advance(1.0);
    EXPECT_EQ(trace->create_diagnostic_report_dir(), diagnostics_dir() / "20260101_000001");
}

// A regular file named "debug" blocks the folder. The start returns false and logs a single
// warning. The later calls find no session and stay silent, so a long run is not flooded, and the
// blocking file keeps its content.
TEST_F(TraceTest, ReportFolderThatCannotBeCreatedLogsOnceAndTracesNothing) {
    write_file(app_dir.path() / "debug", "a file where the folder should be");
    EXPECT_FALSE(trace->start_diagnostic_trace_session("pipeline:race", true));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, "WARN");
    EXPECT_THAT(lines[0].second, StartsWith("[Diagnostic] 无法创建诊断目录，本次运行不记录诊断: "));
    EXPECT_FALSE(trace->diagnostic_trace().has_value());
    trace->record_diagnostic_match(miss_of("VEI.png"));
    EXPECT_FALSE(trace->capture_diagnostic_snapshot(snapshot("x")).has_value());
    trace->finish_diagnostic_trace_session();
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(read_file(app_dir.path() / "debug"), "a file where the folder should be");
}

// A folder with the file's name makes each append fail. The counters move only after a successful
// append, so they keep agreeing with what is on disk: one log line, no events and no misses.
TEST_F(TraceTest, FailedAppendsAreNotCounted) {
    ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:race", true));
    const auto dir = first_dir(diagnostics_dir());
    std::filesystem::create_directory(dir / "events.jsonl");  // cannot be appended to
    trace->record_diagnostic_match(miss_of("VEI.png"));
    // This file already exists with the opening line, so it must go before a folder can take its
    // name. events.jsonl did not exist yet.
    std::filesystem::remove(dir / "logs.jsonl");
    std::filesystem::create_directory(dir / "logs.jsonl");
    log.log("丢失的一行", "INFO");
    const auto record = trace->diagnostic_trace();
    EXPECT_EQ(record->event_count, 0);
    EXPECT_EQ(record->miss_count, 0);
    EXPECT_EQ(record->log_count, 1);  // the opening line only
    EXPECT_EQ(record->log_levels, (Json{{"DEBUG", 1}}));
}

TEST_F(TraceTest, ReportThatCannotBeWrittenIsLoggedAndTheSummaryStillWritten) {
    ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:race", true));
    const auto dir = first_dir(diagnostics_dir());
    std::filesystem::create_directory(dir / "report.txt");
    trace->finish_diagnostic_trace_session();
    EXPECT_TRUE(Json::parse(read_file(dir / "summary.json")).is_object());
    const auto lines = log.lines();
    // Guards the index below: with fewer than two lines, size() - 2 would wrap around.
    ASSERT_GE(lines.size(), 3u);
    // The failure is logged before the closing line, so the error is the last but one. The session
    // still closes normally after it.
    const auto& error = lines[lines.size() - 2];
    EXPECT_EQ(error.first, "ERROR");
    EXPECT_EQ(error.second, "[Diagnostic] 生成文本诊断报告失败: cannot write " +
                                trace_files::path_to_utf8(dir / "report.txt"));
    EXPECT_EQ(lines.back().second, "[Diagnostic] 诊断记录已保存: " +
                                       trace_files::path_to_utf8(dir) + " (hits=0, misses=0)");
    // Both closing lines are in logs.jsonl, after the report was made.
    const auto logged = file_lines(dir / "logs.jsonl");
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_THAT(logged[1], HasSubstr("生成文本诊断报告失败"));
    EXPECT_THAT(logged[2], HasSubstr("诊断记录已保存"));
}

// The reverse of the test above: the failed summary must not stop the report from being made from
// the session's data.
TEST_F(TraceTest, SummaryThatCannotBeWrittenStillLeavesTheReport) {
    ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:race", true));
    const auto dir = first_dir(diagnostics_dir());
    std::filesystem::create_directory(dir / "summary.json");
    trace->finish_diagnostic_trace_session();
    EXPECT_THAT(report_lines(dir), ::testing::Contains("会话: pipeline:race"));
}

// Keeps the bytes of both files as they are after the finish, then repeats each kind of call. A
// second finish must not rebuild the report, and a late match must not create events.jsonl.
TEST_F(TraceTest, CallsAfterTheFinishFindNoSession) {
    ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:race", true));
    trace->finish_diagnostic_trace_session();
    const auto dir = first_dir(diagnostics_dir());
    const std::string logs = read_file(dir / "logs.jsonl");
    const std::string report = read_file(dir / "report.txt");

    log.log("之后的一行", "INFO");
    trace->record_diagnostic_match(miss_of("VEI.png"));
    EXPECT_FALSE(trace->capture_diagnostic_snapshot(snapshot("late")).has_value());
    trace->finish_diagnostic_trace_session();

    EXPECT_EQ(read_file(dir / "logs.jsonl"), logs);
    EXPECT_EQ(read_file(dir / "report.txt"), report);
    EXPECT_FALSE(std::filesystem::exists(dir / "events.jsonl"));
}

// The second start returns false because its mode is off, yet it finishes the open session before
// that, as the report on disk shows. No session is left open afterwards.
TEST_F(TraceTest, StartingAgainFinishesTheOpenSessionFirst) {
    ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:race", true));
    EXPECT_FALSE(trace->start_diagnostic_trace_session("pipeline:buy", false));
    EXPECT_TRUE(std::filesystem::exists(first_dir(diagnostics_dir()) / "report.txt"));
    EXPECT_FALSE(trace->diagnostic_trace().has_value());
}

}  // namespace
}  // namespace korvane::testing
