// A scripted diagnostic session checked byte for byte: the four files of the report folder
// and the one snapshot, with both line ends.

#include "diagnostics/trace_files.h"
#include "imaging/image_codec.h"
#include "trace_fixture.h"

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;

// The byte order mark is a separate literal because a raw string does not process escapes. The
// delimiter "golden" is needed since the text itself contains a parenthesis followed by a quote,
// which would end a plain raw string. The file has four lines although the summary counts three:
// the closing line is logged after the report is made.
const char* const kLogs =
    "\xEF\xBB\xBF"
    R"golden({"ts": "2026-01-01 00:00:00", "kind": "log", "level": "DEBUG", "message": "[Diagnostic] 已开启诊断记录: {JDIR}"}
{"ts": "2026-01-01 00:00:01", "kind": "log", "level": "INFO", "message": "开始刷图"}
{"ts": "2026-01-01 00:00:03", "kind": "log", "level": "WARN", "message": "警告: 未找到 VEI"}
{"ts": "2026-01-01 00:00:04", "kind": "log", "level": "DEBUG", "message": "[Diagnostic] 诊断记录已保存: {JDIR} (hits=1, misses=2)"}
)golden";

// Unlike the logs, this file has no byte order mark. Unset optional fields are written as null,
// while "extra" is left out when it is empty. The last event is recorded with a scale of 0.0 and
// still appears with 1.0.
const char* const kEvents =
    R"golden({"ts": "2026-01-01 00:00:01", "kind": "find_image_gray", "name": "eventlab.png", "region": "中间", "threshold": 0.75, "effective_threshold": 0.72, "fast_mode": true, "invert_mode": false, "hit": true, "score": 0.9312345, "scale": 1.0, "mode": "原图", "template": "eventlab.png", "position": [960, 540], "elapsed_ms": 12}
{"ts": "2026-01-01 00:00:03", "kind": "find_image_gray", "name": "VEI.png", "region": "全界面", "threshold": 0.8, "effective_threshold": 0.77, "fast_mode": true, "invert_mode": true, "hit": false, "score": 0.0, "scale": 1.0, "mode": "原图", "template": "VEI.png", "position": null, "elapsed_ms": 30}
{"ts": "2026-01-01 00:00:03", "kind": "find_any_image_gray", "name": "a.png|b.png", "region": null, "threshold": 0.75, "effective_threshold": null, "fast_mode": null, "invert_mode": null, "hit": false, "score": 0.0, "scale": 1.0, "mode": "原图", "template": null, "position": null, "elapsed_ms": null, "extra": {"candidates": ["a.png", "b.png"]}}
)golden";

// Paths use the JSON markers because a backslash must appear doubled inside a JSON string. The
// level counts list only levels that occurred, and the text ends without a line break.
const char* const kSummary = R"golden({
  "session_name": "pipeline:race",
  "started_at": "2026-01-01 00:00:00",
  "finished_at": "2026-01-01 00:00:04",
  "event_count": 3,
  "hit_count": 1,
  "miss_count": 2,
  "log_count": 3,
  "log_levels": {
    "DEBUG": 1,
    "INFO": 1,
    "WARN": 1
  },
  "capture_count": 1,
  "window_info": {
    "x": 100,
    "y": 50,
    "width": 1920,
    "height": 1080,
    "aspect": 1.7778
  },
  "calibration": {
    "state": "ready",
    "status": "已校准",
    "detail": "锚点 eventlab.png",
    "preferred_scale": 1.0,
    "gray_threshold_offset": -0.03,
    "edge_bias": 0.0,
    "sharpness": 812.5,
    "brightness": 96.25,
    "anchor": "eventlab.png",
    "anchor_score": 0.9312,
    "window_signature": [
      1920,
      1080
    ],
    "updated_at": 1767225600.0
  },
  "events_path": "{JDIR}{JSEP}events.jsonl",
  "logs_path": "{JDIR}{JSEP}logs.jsonl"
})golden";

// The report uses the effective threshold, so the third event shows 0.000 although its plain
// threshold is 0.75. Scores are rounded to three places, 0.9312345 giving 0.931. Missing values
// print as None, even in front of a unit, and the position line appears only for an event that has
// one. ERROR is listed with 0 here, while the summary omits it.
const char* const kReport =
    "\xEF\xBB\xBF"
    R"golden(Korvane 诊断记录报告
会话: pipeline:race
开始时间: 2026-01-01 00:00:00
结束时间: 2026-01-01 00:00:04

一、整体结果
- 总识图次数: 3
- 命中次数: 1
- 未命中次数: 2
- 日志条数: 3
- 失败截图数: 1

二、窗口信息
- 窗口坐标: (100, 50)
- 窗口尺寸: 1920 x 1080
- 窗口宽高比: 1.7778

三、自适应校准
- 状态: 已校准
- 说明: 锚点 eventlab.png
- 首选缩放: 1.0
- 阈值偏移: -0.03
- 清晰度: 812.5
- 亮度: 96.25
- 校准锚点: eventlab.png
- 锚点分数: 0.9312

四、日志等级统计
- INFO: 1
- WARN: 1
- ERROR: 0
- DEBUG: 1

五、关键失败截图
1. [WARN] miss_VEI_png -> 001_miss_VEI_png.png
   - 原因: 关键模板未命中: VEI.png
   - 补充信息: {'template': 'VEI.png', 'region': '全界面', 'best_score': 0.0, 'threshold': 0.77, 'extra': {'mode': '原图', 'scale': 1.0}}

六、识图流水（按真实运行顺序）
1. [2026-01-01 00:00:01] find_image_gray: eventlab.png
   - 结果: 命中 | 分数: 0.931 | 阈值: 0.720 | 缩放: 1.000
   - 模式: 原图 | 区域: 中间 | 模板: eventlab.png
   - fast_mode: 是 | invert_mode: 否 | 耗时: 12ms
   - 坐标: [960, 540]

2. [2026-01-01 00:00:03] find_image_gray: VEI.png
   - 结果: 未命中 | 分数: 0.000 | 阈值: 0.770 | 缩放: 1.000
   - 模式: 原图 | 区域: 全界面 | 模板: VEI.png
   - fast_mode: 是 | invert_mode: 是 | 耗时: 30ms

3. [2026-01-01 00:00:03] find_any_image_gray: a.png|b.png
   - 结果: 未命中 | 分数: 0.000 | 阈值: 0.000 | 缩放: 1.000
   - 模式: 原图 | 区域: None | 模板: None
   - fast_mode: 否 | invert_mode: 否 | 耗时: Nonems
   - 补充信息: {'candidates': ['a.png', 'b.png']}

七、运行日志（玩家可直接阅读）
1. [2026-01-01 00:00:00] [DEBUG] [Diagnostic] 已开启诊断记录: {DIR}
2. [2026-01-01 00:00:01] [INFO] 开始刷图
3. [2026-01-01 00:00:03] [WARN] 警告: 未找到 VEI)golden";

// The JSON type keeps insertion order, so the order of these keys is the order expected in the
// summary.
Json window_info() {
    return Json{{"x", 100}, {"y", 50}, {"width", 1920}, {"height", 1080}, {"aspect", 1.7778}};
}

// Key order matters here too. The report shows only some of these values; the summary holds them
// all.
Json calibration() {
    return Json{{"state", "ready"},
                {"status", "已校准"},
                {"detail", "锚点 eventlab.png"},
                {"preferred_scale", 1.0},
                {"gray_threshold_offset", -0.03},
                {"edge_bias", 0.0},
                {"sharpness", 812.5},
                {"brightness", 96.25},
                {"anchor", "eventlab.png"},
                {"anchor_score", 0.9312},
                {"window_signature", Json::array({1920, 1080})},
                {"updated_at", 1767225600.0}};
}

// TraceTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in that base a second time.
class TraceGoldenTest : public TraceTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(TraceGoldenTest, ScriptedSessionWritesEveryFileExactly) {
    const std::string line_end = GetParam();
    // Replaces the trace that SetUp() built, now with the line end under test and both providers,
    // and points the log sink at the new one. This has to happen before the session starts.
    make_trace(line_end, window_info, calibration);

    ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:race", true));
    // The folder is named after the session's start time on the virtual clock, which is why the
    // path can be predicted.
    const std::string dir = trace_files::path_to_utf8(diagnostics_dir() / "20260101_000000");

    // The clock moves only here and in the two later advances, by 1, 2 and 1 seconds, which gives
    // the stamps 00, 01, 03 and 04 in the golden texts.
    clock.advance(1.0);
    log.log("开始刷图", "INFO");
    MatchEvent hit;
    hit.kind = "find_image_gray";
    hit.name = "eventlab.png";
    hit.region_name = "中间";
    hit.threshold = 0.75;
    hit.effective_threshold = 0.72;
    hit.fast_mode = true;
    hit.invert_mode = false;
    hit.hit = true;
    hit.score = 0.9312345;
    hit.scale = 1.0;
    hit.template_name = "eventlab.png";
    hit.position = platform::Point{960, 540};
    hit.elapsed_ms = 12;
    trace->record_diagnostic_match(hit);

    clock.advance(2.0);
    // hit, score, scale and position stay unset, so this event also pins down their defaults: a
    // miss, 0.0, 1.0 and null.
    MatchEvent miss;
    miss.kind = "find_image_gray";
    miss.name = "VEI.png";
    miss.region_name = "全界面";
    miss.threshold = 0.8;
    miss.effective_threshold = 0.77;
    miss.fast_mode = true;
    miss.invert_mode = true;
    miss.template_name = "VEI.png";
    miss.elapsed_ms = 30;
    trace->record_diagnostic_match(miss);

    SnapshotRequest snapshot;
    snapshot.name = "miss_VEI_png";
    snapshot.image_bgr = small_image(3);
    snapshot.reason = "关键模板未命中: VEI.png";
    // The report prints this object in insertion order, nested "extra" included, so reordering the
    // keys would change the expected text.
    snapshot.meta = Json{{"template", "VEI.png"},
                         {"region", "全界面"},
                         {"best_score", 0.0},
                         {"threshold", 0.77},
                         {"extra", Json{{"mode", "原图"}, {"scale", 1.0}}}};
    snapshot.dedupe_key = "miss:VEI.png:全界面";
    const auto first = trace->capture_diagnostic_snapshot(snapshot);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, with_dir("{DIR}{SEP}captures{SEP}001_miss_VEI_png.png", dir));
    // The same dedupe key is refused the second time: nothing is returned, and the capture count
    // in the golden texts stays at 1.
    EXPECT_FALSE(trace->capture_diagnostic_snapshot(snapshot).has_value());

    log.log("警告: 未找到 VEI", "WARN");
    MatchEvent any;
    any.kind = "find_any_image_gray";
    any.name = "a.png|b.png";
    any.threshold = 0.75;
    any.score = 0.0;
    // A zero scale is set on purpose to differ from the default; the files must show 1.0.
    any.scale = 0.0;
    any.extra = Json{{"candidates", Json::array({"a.png", "b.png"})}};
    trace->record_diagnostic_match(any);

    clock.advance(1.0);
    // Finishing logs one more line through the sink, stamped at second 04, so logs.jsonl has it
    // but the report does not.
    trace->finish_diagnostic_trace_session();
    EXPECT_FALSE(trace->diagnostic_trace().has_value());

    // Fills in the folder markers and then turns each line break into the one under test, so one
    // golden text serves both runs.
    const auto expected = [&](const char* text) {
        return with_line_end(with_dir(text, dir), line_end);
    };
    const std::filesystem::path folder = trace_files::path_from_utf8(dir);
    EXPECT_EQ(read_file(folder / "logs.jsonl"), expected(kLogs));
    EXPECT_EQ(read_file(folder / "events.jsonl"), expected(kEvents));
    EXPECT_EQ(read_file(folder / "summary.json"), expected(kSummary));
    EXPECT_EQ(read_file(folder / "report.txt"), expected(kReport));

    std::vector<std::string> captures;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "captures")) {
        captures.push_back(entry.path().filename().string());
    }
    // Comparing the whole list also proves that the refused second snapshot left no file behind.
    EXPECT_EQ(captures, std::vector<std::string>{"001_miss_VEI_png.png"});
    const cv::Mat written = imaging::read_image_file(folder / "captures" / "001_miss_VEI_png.png",
                                                     imaging::DecodeMode::Color);
    // Checked first, because comparing an empty image with a 3 x 4 one would raise an OpenCV error
    // instead of a clear failure.
    ASSERT_FALSE(written.empty());
    // The largest difference over all pixels and channels must be zero, so the picture was stored
    // without loss. small_image(3) builds the same pixels on each call.
    EXPECT_EQ(cv::norm(written, small_image(3), cv::NORM_INF), 0.0);
}

// Test names may hold only letters, digits and underscores, so the line ends themselves cannot
// serve as suffixes and are mapped to LF and CRLF.
INSTANTIATE_TEST_SUITE_P(LineEnds, TraceGoldenTest, ::testing::Values("\n", "\r\n"),
                         [](const auto& info) { return info.param == "\n" ? "LF" : "CRLF"; });

}  // namespace
}  // namespace korvane::testing
