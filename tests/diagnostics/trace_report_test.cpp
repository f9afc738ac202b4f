// The text report's read-back of JSON lines and its value rules, including lines damaged by
// hand or at random, and the PNG writer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "diagnostics/debug_image.h"
#include "diagnostics/report.h"
#include "diagnostics/trace_files.h"
#include "imaging/image_codec.h"
#include "testsupport/temp_dir.h"

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;

// Reduces parsed objects to their names in order, so that one ElementsAre checks both which lines
// survived and their sequence. An object without a name shows as "?" instead of vanishing from the
// list.
std::vector<std::string> names_of(const std::vector<Json>& objects) {
    std::vector<std::string> out;
    for (const Json& o : objects) {
        out.push_back(o.value("name", std::string("?")));
    }
    return out;
}

// Five of the lines must survive. The one named "cut" lacks its closing brace, and 42, "text" and
// null are valid JSON but not objects. The byte 0xFF cannot occur in UTF-8, so that line is
// dropped whole. "b" ends at a lone carriage return, "d" has spaces around it and "e" has no line
// end at all.
TEST(TraceReadBack, SplitsOnEveryLineEndAndSkipsWhatIsNotAnObject) {
    const std::string text =
        "{\"name\": \"a\"}\r\n"
        "\n"
        "   \t\n"
        "{\"name\": \"b\"}\r"
        "{\"name\": \"c\"}\n"
        "{\"name\": \"cut\"\n"
        "42\n"
        "\"text\"\n"
        "null\n"
        "{\"name\": \"bad \xFF utf-8\"}\n"
        "  {\"name\": \"d\"}  \n"
        "{\"name\": \"e\"}";
    EXPECT_THAT(names_of(read_json_lines(text, false)), ElementsAre("a", "b", "c", "d", "e"));
}

// Both lines begin with the mark. With the flag set, only the one at the very start of the text is
// removed, so "a" is read and the second line is still dropped. Without the flag both lines are
// dropped.
TEST(TraceReadBack, ByteOrderMarkIsSkippedOnlyWhenAskedAndOnlyAtTheStart) {
    const std::string text = "\xEF\xBB\xBF{\"name\": \"a\"}\n\xEF\xBB\xBF{\"name\": \"b\"}\n";
    EXPECT_THAT(names_of(read_json_lines(text, true)), ElementsAre("a"));
    EXPECT_THAT(names_of(read_json_lines(text, false)), ::testing::IsEmpty());
}

TEST(TraceReadBack, DuplicateKeysKeepTheLastValue) {
    const auto objects = read_json_lines(R"({"name": "a", "name": "b"})", false);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["name"], "b");
}

// Part six and seven of a report built from the given lines.
std::vector<std::string> event_and_log_lines(const std::vector<Json>& events,
                                             const std::vector<Json>& logs) {
    const auto lines = build_report_lines(Json::object(), {}, events, logs);
    const auto it = std::find(lines.begin(), lines.end(), "六、识图流水（按真实运行顺序）");
    // Starts one past the heading, so index 0 is the first event's title line, 1 its result line,
    // 2 its mode line and 3 its flags line.
    return std::vector<std::string>(it + 1, lines.end());
}

// A missing key prints as "-" and a null as "None", but score, threshold and scale fall back to 0,
// 0 and 1 in both cases. In the log part a missing level becomes INFO while a null one stays None,
// and a missing message leaves the line ending in a space.
TEST(TraceReportValues, MissingKeysAreDashesAndNullsAreNone) {
    const Json bare = Json::object();
    const Json nulls = Json::parse(
        R"({"ts": null, "kind": null, "name": null, "hit": null, "score": null,
            "effective_threshold": null, "scale": null, "mode": null, "region": null,
            "template": null, "fast_mode": null, "invert_mode": null, "elapsed_ms": null,
            "position": null, "extra": null})");
    EXPECT_THAT(
        event_and_log_lines({bare, nulls}, {Json::object(), Json::parse(R"({"level": null})")}),
        ElementsAre("1. [-] -: -", "   - 结果: 未命中 | 分数: 0.000 | 阈值: 0.000 | 缩放: 1.000",
                    "   - 模式: - | 区域: - | 模板: -",
                    "   - fast_mode: 否 | invert_mode: 否 | 耗时: -ms", "", "2. [None] None: None",
                    "   - 结果: 未命中 | 分数: 0.000 | 阈值: 0.000 | 缩放: 1.000",
                    "   - 模式: None | 区域: None | 模板: None",
                    "   - fast_mode: 否 | invert_mode: 否 | 耗时: Nonems", "",
                    "七、运行日志（玩家可直接阅读）", "1. [-] [INFO] ", "2. [-] [None] "));
}

// Numbers are shown with three decimals, so 0.9995 becomes 1.000 and 0.6799999999999999 becomes
// 0.680. The extra map follows Python's notation: single quotes unless the text itself contains
// one, as in "it's", then False, None, and 2.0 keeping its fraction. The position line comes
// between the flags and the extra line.
TEST(TraceReportValues, PlainFormsOfNumbersTextsMapsAndLists) {
    const Json event = Json::parse(
        R"({"ts": "t", "kind": "find_image_gray", "name": 7, "hit": true, "score": 0.9995,
            "effective_threshold": 0.6799999999999999, "scale": 1.25, "mode": "反相",
            "region": "custom", "template": "x.png", "fast_mode": true, "invert_mode": true,
            "elapsed_ms": 1.5, "position": [-3, 0],
            "extra": {"candidates": ["a.png", "it's"], "ok": false, "n": null, "r": 2.0}})");
    EXPECT_THAT(
        event_and_log_lines({event}, {}),
        ElementsAre("1. [t] find_image_gray: 7",
                    "   - 结果: 命中 | 分数: 1.000 | 阈值: 0.680 | 缩放: 1.250",
                    "   - 模式: 反相 | 区域: custom | 模板: x.png",
                    "   - fast_mode: 是 | invert_mode: 是 | 耗时: 1.5ms", "   - 坐标: [-3, 0]",
                    "   - 补充信息: {'candidates': ['a.png', \"it's\"], 'ok': False, 'n': "
                    "None, 'r': 2.0}",
                    "", "七、运行日志（玩家可直接阅读）", "- 无日志记录。"));
}

// A hit of 1 and a fast_mode of "yes" both count as no, because only a JSON true is a yes. The
// text "0.9", the boolean threshold and the list [2] are not converted either: they give the same
// 0.000, 0.000 and 1.000 as missing keys.
TEST(TraceReportValues, OnlyTrueBooleansCountAndWrongTypesFallBack) {
    const Json event = Json::parse(
        R"({"hit": 1, "fast_mode": "yes", "invert_mode": false, "score": "0.9",
            "effective_threshold": true, "scale": [2], "position": [], "extra": {}})");
    const auto lines = event_and_log_lines({event}, {});
    EXPECT_EQ(lines[1], "   - 结果: 未命中 | 分数: 0.000 | 阈值: 0.000 | 缩放: 1.000");
    EXPECT_EQ(lines[3], "   - fast_mode: 否 | invert_mode: 否 | 耗时: -ms");
    EXPECT_EQ(lines[4], "");  // empty position and extra are left out
}

// The second record has an empty reason and no meta, so it takes a single line, while the first
// takes three. Only the file name of each path is printed, which keeps the report independent of
// where the folder lies.
TEST(TraceReportValues, CaptureEntriesShowReasonAndMetaOnlyWhenPresent) {
    CaptureRecord with_all;
    with_all.name = "miss_VEI_png";
    with_all.level = "WARN";
    with_all.reason = "关键模板未命中: VEI.png";
    with_all.file = "/x/debug/diagnostics/20260101_000000/captures/001_miss_VEI_png.png";
    with_all.meta = Json{{"best_score", 0.4123}};
    CaptureRecord bare;
    bare.name = "invalid_blueprint";
    bare.level = "ERROR";
    bare.reason = "";
    bare.file = "/x/captures/002_invalid_blueprint.png";
    const auto lines = build_report_lines(Json::object(), {with_all, bare}, {}, {});
    const auto it = std::find(lines.begin(), lines.end(), "五、关键失败截图");
    ASSERT_NE(it, lines.end());
    // The five lines after the heading are three for the first capture, one for the second and the
    // blank line that closes the part.
    EXPECT_THAT(
        std::vector<std::string>(it + 1, it + 6),
        ElementsAre("1. [WARN] miss_VEI_png -> 001_miss_VEI_png.png",
                    "   - 原因: 关键模板未命中: VEI.png", "   - 补充信息: {'best_score': 0.4123}",
                    "2. [ERROR] invalid_blueprint -> 002_invalid_blueprint.png", ""));
}

// The line end goes between elements and is not added after the last one: a closing "\r\n" appears
// only because the list ends with an empty string. A "\n" inside an element is converted too, so
// the text never mixes two kinds of line end.
TEST(TraceReportValues, LineFeedsInsideALineTakeThePlatformLineEnd) {
    EXPECT_EQ(join_report_lines({"a", "b\nc", ""}, "\r\n"), "a\r\nb\r\nc\r\n");
    EXPECT_EQ(join_report_lines({"only"}, "\r\n"), "only");
}

// Mutations of real event and log lines, mixed with intact ones and random bytes: the
// read-back keeps every intact line, returns objects only, and the report is always built.
TEST(TraceReadBack, SurvivesRandomAndMutatedLines) {
    // The seeds cover present values, nulls, a nested map and non-ASCII text, so a cut or an
    // overwrite can also land inside a multi-byte character.
    const std::vector<std::string> seeds = {
        R"({"ts": "2026-01-01 00:00:01", "kind": "find_image_gray", "name": "eventlab.png", "region": "中间", "threshold": 0.75, "effective_threshold": 0.72, "fast_mode": true, "invert_mode": false, "hit": true, "score": 0.9312345, "scale": 1.0, "mode": "原图", "template": "eventlab.png", "position": [960, 540], "elapsed_ms": 12})",
        R"({"ts": "2026-01-01 00:00:03", "kind": "find_any_image_gray", "name": "a.png|b.png", "region": null, "threshold": 0.75, "effective_threshold": null, "fast_mode": null, "invert_mode": null, "hit": false, "score": 0.0, "scale": 1.0, "mode": "原图", "template": null, "position": null, "elapsed_ms": null, "extra": {"candidates": ["a.png", "b.png"]}})",
        R"({"ts": "2026-01-01 00:00:00", "kind": "log", "level": "DEBUG", "message": "[Diagnostic] 已开启诊断记录: /tmp/x"})",
    };
    // Mostly JSON punctuation, digits and letters of its literals, so that mutations often come
    // close to valid JSON. The line ends can split a line in two, and the high bytes can break its
    // UTF-8.
    const std::string alphabet =
        "{}[]\",:0123456789.-+eEtrufalsn \\/u\r\n\t\xEF\xBB\xBF\xE4\xB8\xAD\xFF";
    // The fixed seed makes a failing round repeatable with the same standard library. The
    // generator's output is standardised, but the distribution's mapping of it is not.
    std::mt19937 rng(20260101);
    // Returns an index from 0 to n - 1, since the distribution's bounds are inclusive: pick(6)
    // gives 0 to 5. n must be at least 1, because n - 1 would wrap around for 0.
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        std::size_t intact = 0;
        const std::size_t line_count = 1 + pick(6);
        for (std::size_t l = 0; l < line_count; ++l) {
            std::string line = seeds[pick(seeds.size())];
            switch (pick(5)) {
                case 0:
                    ++intact;
                    break;
                case 1:
                    // The new length is below the old one, so at least the last character is lost,
                    // and possibly the whole line.
                    line.resize(pick(line.size()));
                    break;
                case 2:
                    for (int k = 0; k < 3; ++k) {
                        // The same place may be hit twice or receive the character it already had,
                        // so such a line can still be a valid object.
                        line[pick(line.size())] = alphabet[pick(alphabet.size())];
                    }
                    break;
                case 3:
                    line.insert(pick(line.size()), 1, alphabet[pick(alphabet.size())]);
                    break;
                default: {
                    line.clear();
                    // From 0 to 39 characters, so blank lines occur as well.
                    const std::size_t n = pick(40);
                    for (std::size_t k = 0; k < n; ++k) {
                        line.push_back(alphabet[pick(alphabet.size())]);
                    }
                }
            }
            text += line;
            text += pick(3) == 0 ? "\r\n" : "\n";
        }
        SCOPED_TRACE(text);
        const bool bom = pick(2) == 0;
        std::vector<Json> objects;
        ASSERT_NO_THROW(objects = read_json_lines(text, bom));
        // A lower bound only: a damaged line can still parse, for example when one digit of a
        // score is replaced by another.
        EXPECT_GE(objects.size(), intact);
        for (const Json& o : objects) {
            ASSERT_TRUE(o.is_object());
        }
        std::vector<std::string> lines;
        // The same objects serve as summary, events and logs, so each part of the report meets
        // keys it does not expect as well as missing and mistyped ones.
        ASSERT_NO_THROW(lines = build_report_lines(objects.empty() ? Json::object() : objects[0],
                                                   {}, objects, objects));
        // Each event has one result line whatever its values are, so counting that prefix shows
        // that no event was lost or ended the report early.
        const auto results = std::count_if(lines.begin(), lines.end(), [](const std::string& s) {
            return s.rfind("   - 结果: ", 0) == 0;
        });
        EXPECT_EQ(static_cast<std::size_t>(results), objects.size());
        ASSERT_NO_THROW(join_report_lines(lines, "\r\n"));
    }
}

TEST(WriteDebugImage, WritesAPngUnderAChineseFolderCreatingItsParents) {
    TempDir dir;
    const auto path = dir.path() / trace_files::path_from_utf8("调试/车辆 选择/图 1.png");
    // The three channel values differ, and one pixel differs from the rest, so swapped channels or
    // a uniform fill would show in the comparison below.
    cv::Mat image(5, 6, CV_8UC3, cv::Scalar(10, 200, 30));
    image.at<cv::Vec3b>(2, 3) = cv::Vec3b(1, 2, 3);
    ASSERT_TRUE(write_debug_image(path, image));
    const std::string bytes = read_file(path);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
    const cv::Mat back = imaging::decode(bytes, imaging::DecodeMode::Unchanged);
    ASSERT_FALSE(back.empty());
    // The infinity norm is the largest difference of any channel of any pixel. PNG is lossless, so
    // it must be exactly 0.
    EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);
}

// Three separate causes: an image without pixels, which must not leave a file behind, a parent
// that is a regular file, and a target name already taken by a folder. The pixels of the 4 x 4
// images are left unset because their content does not matter here.
TEST(WriteDebugImage, FailuresAreFalse) {
    TempDir dir;
    EXPECT_FALSE(write_debug_image(dir / "empty.png", cv::Mat()));
    EXPECT_FALSE(std::filesystem::exists(dir / "empty.png"));
    write_file(dir / "file", "x");
    EXPECT_FALSE(write_debug_image(dir / "file" / "under.png", cv::Mat(4, 4, CV_8UC3)));
    std::filesystem::create_directory(dir / "folder.png");
    EXPECT_FALSE(write_debug_image(dir / "folder.png", cv::Mat(4, 4, CV_8UC3)));
}

}  // namespace
}  // namespace korvane::testing
