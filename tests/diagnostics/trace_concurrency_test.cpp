// Log lines, searches and snapshots from several threads while another thread finishes the
// session: no line is torn, the counters match the files and the report, and nothing is
// written after the finish. Meant to run under ThreadSanitizer as well.

#include <gmock/gmock.h>

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/report.h"
#include "trace_fixture.h"

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;

// Splits at '\n' and drops the breaks. A final break adds no empty entry, so "a\nb\n" gives two
// lines, but an empty line in the middle is kept, and so is a last line without a break. Line
// counts can thus be compared directly with the counters.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST_F(TraceTest, ConcurrentWritersAndFinishStaySerialised) {
    ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:race", true));
    // The folder is read now because diagnostic_trace() is empty once the session has finished.
    const auto dir = trace->diagnostic_trace()->report_dir;
    constexpr int kOps = 300;
    std::atomic<int> progress{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kOps; ++i) {
                // The padding runs from 0 to 49 characters, so neighbouring lines differ in length
                // and a torn or overlapping write is likely to break the JSON.
                log.log("线程 " + std::to_string(t) + " 第 " + std::to_string(i) + " 行 " +
                            std::string(static_cast<std::size_t>(i % 50), 'x'),
                        i % 3 == 0 ? "WARN" : "INFO");
                progress.fetch_add(1);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kOps; ++i) {
            MatchEvent e;
            e.kind = "find_image_gray";
            e.name = "img" + std::to_string(i) + ".png";
            e.hit = i % 2 == 0;
            e.extra = Json{{"i", i}};
            trace->record_diagnostic_match(e);
            progress.fetch_add(1);
        }
    });
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                SnapshotRequest request;
                // Both threads cycle through the same ten names, miss_0 to miss_9, so 80 requests
                // compete for at most ten pictures.
                request.name = "miss_" + std::to_string(i % 10);
                request.image_bgr = small_image(i);
                trace->capture_diagnostic_snapshot(request);
                progress.fetch_add(1);
            }
        });
    }
    // The threads make 2 x 300 + 300 + 2 x 40 = 980 calls in total. Finishing after the first 300
    // means that data exists by then, while up to 680 calls can still overlap the finish or come
    // after it.
    while (progress.load() < kOps) {
        std::this_thread::yield();
    }
    trace->finish_diagnostic_trace_session();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(trace->diagnostic_trace().has_value());

    const Json summary = Json::parse(read_file(dir / "summary.json"));
    const std::string logs = read_file(dir / "logs.jsonl");
    // The byte order mark must stand at the very start and nowhere else; a second one would mean
    // that the file was begun twice. The three bytes are cut off before the lines are parsed.
    ASSERT_EQ(logs.rfind("\xEF\xBB\xBF", 0), 0u);
    EXPECT_EQ(logs.find("\xEF\xBB\xBF", 1), std::string::npos);
    const auto log_lines = split_lines(logs.substr(3));
    for (const auto& line : log_lines) {
        // With exceptions turned off, a broken line parses to a discarded value, which is not an
        // object, so the assertion can print the line itself.
        const Json value = Json::parse(line, nullptr, false);
        ASSERT_TRUE(value.is_object()) << line;
        EXPECT_EQ(value["kind"], "log");
    }
    // Lines after the report: the closing line, and any line another thread logged while
    // the session was closing.
    EXPECT_GE(log_lines.size(), summary["log_count"].get<std::size_t>() + 1);
    EXPECT_EQ(std::count_if(log_lines.begin(), log_lines.end(),
                            [](const std::string& s) {
                                return s.find("诊断记录已保存") != std::string::npos;
                            }),
              1);

    std::size_t events = 0;
    // The first 300 calls may all have been logs or snapshots, so there may be no events file. The
    // counters must then be zero.
    if (std::filesystem::exists(dir / "events.jsonl")) {
        const auto event_lines = split_lines(read_file(dir / "events.jsonl"));
        events = event_lines.size();
        for (const auto& line : event_lines) {
            ASSERT_TRUE(Json::parse(line, nullptr, false).is_object()) << line;
        }
    }
    EXPECT_EQ(summary["event_count"].get<std::size_t>(), events);
    EXPECT_EQ(summary["hit_count"].get<std::size_t>() + summary["miss_count"].get<std::size_t>(),
              events);

    // The report holds exactly what was counted when it was made.
    std::string report = read_file(dir / "report.txt").substr(3);
    const auto report_lines = split_lines(report);
    const auto part7 =
        std::find(report_lines.begin(), report_lines.end(), "七、运行日志（玩家可直接阅读）");
    ASSERT_NE(part7, report_lines.end());
    // The heading is the last one in the report, and each log entry below it takes one line. The
    // subtraction of 1 leaves out the heading itself: a heading with three entries gives 4 - 1 =
    // 3.
    EXPECT_EQ(static_cast<std::size_t>(report_lines.end() - part7 - 1),
              summary["log_count"].get<std::size_t>());
    // Each event in the report has exactly one line with this prefix, so counting them counts the
    // events.
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(
                  report_lines.begin(), report_lines.end(),
                  [](const std::string& s) { return s.rfind("   - 结果: ", 0) == 0; })),
              events);

    // One picture per key at most, numbered without gaps.
    std::vector<std::string> files;
    // The iterator throws if the folder is missing, so the captures folder has to exist even when
    // no picture was saved.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "captures")) {
        files.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified. The numbers are padded to three digits, so sorting by name
    // also sorts by number.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(static_cast<std::size_t>(summary["capture_count"].get<int>()), files.size());
    EXPECT_LE(files.size(), 10u);
    std::set<std::string> names;
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].substr(0, 4), fmt::format("{:03d}_", i + 1));
        // After the four characters of "001_" the rest is the picture's name; a repeat would mean
        // that two threads both saved the same key.
        EXPECT_TRUE(names.insert(files[i].substr(4)).second) << files[i];
    }
}

// Four threads finish the same session at once, and only one of them may close it and write the
// closing line.
TEST_F(TraceTest, ConcurrentFinishesWriteTheReportOnce) {
    ASSERT_TRUE(trace->start_diagnostic_trace_session("pipeline:race", true));
    const auto dir = trace->diagnostic_trace()->report_dir;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] { trace->finish_diagnostic_trace_session(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    int saved = 0;
    // The sink keeps each line whether or not a session is open, so a second closing line would be
    // counted here even if it never reached logs.jsonl.
    for (const auto& [level, message] : log.lines()) {
        saved += message.find("诊断记录已保存") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(saved, 1);
    EXPECT_FALSE(trace->diagnostic_trace().has_value());
}

}  // namespace
}  // namespace korvane::testing
