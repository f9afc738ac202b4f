/*
 * Reads JSON-lines text into objects and renders a session as a plain-text report. read_json_lines
 * yields vectors of the kind that build_report_lines takes for events and logs; that function
 * returns a list of lines, which join_report_lines turns into one text with the chosen line
 * ending. The small helpers in between let incomplete records still print: they replace missing
 * keys with a placeholder or a default number. No state is kept between calls.
 */
#include "diagnostics/report.h"

#include <filesystem>

#include "diagnostics/trace_files.h"
#include "support/py_format.h"
#include "support/utf8.h"

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_blank(char c) {
    // ASCII whitespace and the information separators, which a text strip also removes.
    const auto u = static_cast<unsigned char>(c);
    // 0x09 to 0x0D runs from tab to carriage return. Bytes of multi-byte UTF-8 characters are 0x80
    // or above, so strip cannot cut into one.
    return u == ' ' || (u >= 0x09 && u <= 0x0D) || (u >= 0x1C && u <= 0x1F);
}

// The result is a view into the caller's text, not a copy; a text of blanks alone comes back
// empty.
std::string_view strip(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Appends the line's value to `out` if it is a JSON object. Blank lines, invalid UTF-8, broken
// JSON and other values such as arrays or numbers are skipped without an error, so one bad line
// does not cost the rest.
void add_line_object(std::vector<Json>& out, std::string_view line) {
    line = strip(line);
    // The JSON parser would pass over a byte-order mark; a line that begins with one is not
    // valid JSON.
    if (line.empty() || line.substr(0, kBom.size()) == kBom || !utf8::is_valid(line)) {
        return;
    }
    // With exceptions off, a failed parse gives a discarded value, which is not an object and so
    // fails the test below.
    Json value = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_object()) {
        out.push_back(std::move(value));
    }
}

// Python's truth value of a JSON value.
bool truthy(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return v.get<bool>();
        case Json::value_t::number_integer:
            return v.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return v.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return v.get<double>() != 0.0;
        case Json::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !v.empty();
        case Json::value_t::binary:
            return !v.get_binary().empty();
    }
    return false;
}

// A value of an object in its plain form: "-" when the key is missing, "None" for null.
std::string field(const Json& object, const char* key, std::string_view missing = "-") {
    if (!object.is_object()) {
        return std::string(missing);
    }
    const auto it = object.find(key);
    if (it == object.end()) {
        return std::string(missing);
    }
    return py_str(*it);
}

// Returns a reference into `object`, so the object must outlive its use. The fallback is static
// because a reference to a local would dangle. The value found may be of any type; field and
// count_of check for an object themselves.
const Json& member(const Json& object, const char* key) {
    static const Json kEmpty = Json::object();
    if (!object.is_object()) {
        return kEmpty;
    }
    const auto it = object.find(key);
    return it == object.end() ? kEmpty : *it;
}

// A number with three decimals; `fallback` when the key is missing or holds no number.
std::string fixed3(const Json& object, const char* key, double fallback) {
    // On a value that is not an object, find returns end(), so the fallback applies there too. A
    // null score therefore prints as 0.000 and a missing scale as 1.000.
    const auto it = object.find(key);
    double value = fallback;
    if (it != object.end() && it->is_number()) {
        value = it->get<double>();
    }
    return format_fixed(value, 3);
}

// Stricter than truthy: the number 1 or the string "true" counts as false here.
bool is_true(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A level without an entry was not counted, so it shows as "0" and not as the "-" that field would
// give.
std::string count_of(const Json& levels, const char* level) {
    if (levels.is_object()) {
        const auto it = levels.find(level);
        if (it != levels.end()) {
            return py_str(*it);
        }
    }
    return "0";
}

// Drops the directories: "a/b.png" becomes "b.png". The UTF-8 conversions on both sides keep
// non-ASCII names intact.
std::string file_name_of(const std::string& file) {
    return trace_files::path_to_utf8(trace_files::path_from_utf8(file).filename());
}

}  // namespace

// With `skip_bom` a leading byte-order mark is removed and the first line is read normally.
// Without it, add_line_object rejects a first line that begins with the mark.
std::vector<Json> read_json_lines(std::string_view text, bool skip_bom) {
    if (skip_bom && text.substr(0, kBom.size()) == kBom) {
        text.remove_prefix(kBom.size());
    }
    std::vector<Json> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            add_line_object(out, text.substr(start));
            break;
        }
        add_line_object(out, text.substr(start, end - start));
        start = end + 1;
        // Treats "\r\n" as one break. In "{}\r\n{}" the break is found at 2, start becomes 3, then
        // 4, where the second object begins. A lone "\r" or "\n" also ends a line.
        if (text[end] == '\r' && start < text.size() && text[start] == '\n') {
            ++start;
        }
    }
    return out;
}

std::vector<std::string> build_report_lines(const Json& summary,
                                            const std::vector<CaptureRecord>& captures,
                                            const std::vector<Json>& events,
                                            const std::vector<Json>& logs) {
    // These refer into `summary` or to the shared empty object, so a summary without a section
    // still prints all its rows, filled with "-" or "0".
    const Json& window = member(summary, "window_info");
    const Json& calibration = member(summary, "calibration");
    const Json& levels = member(summary, "log_levels");

    std::vector<std::string> lines;
    lines.push_back("Korvane 诊断记录报告");
    lines.push_back("会话: " + field(summary, "session_name"));
    lines.push_back("开始时间: " + field(summary, "started_at"));
    lines.push_back("结束时间: " + field(summary, "finished_at"));
    lines.emplace_back();
    lines.push_back("一、整体结果");
    lines.push_back("- 总识图次数: " + field(summary, "event_count"));
    lines.push_back("- 命中次数: " + field(summary, "hit_count"));
    lines.push_back("- 未命中次数: " + field(summary, "miss_count"));
    lines.push_back("- 日志条数: " + field(summary, "log_count"));
    lines.push_back("- 失败截图数: " + field(summary, "capture_count"));
    lines.emplace_back();
    lines.push_back("二、窗口信息");
    lines.push_back("- 窗口坐标: (" + field(window, "x") + ", " + field(window, "y") + ")");
    lines.push_back("- 窗口尺寸: " + field(window, "width") + " x " + field(window, "height"));
    lines.push_back("- 窗口宽高比: " + field(window, "aspect"));
    lines.emplace_back();
    lines.push_back("三、自适应校准");
    lines.push_back("- 状态: " + field(calibration, "status"));
    lines.push_back("- 说明: " + field(calibration, "detail"));
    lines.push_back("- 首选缩放: " + field(calibration, "preferred_scale"));
    lines.push_back("- 阈值偏移: " + field(calibration, "gray_threshold_offset"));
    lines.push_back("- 清晰度: " + field(calibration, "sharpness"));
    lines.push_back("- 亮度: " + field(calibration, "brightness"));
    lines.push_back("- 校准锚点: " + field(calibration, "anchor"));
    lines.push_back("- 锚点分数: " + field(calibration, "anchor_score"));
    lines.emplace_back();
    lines.push_back("四、日志等级统计");
    lines.push_back("- INFO: " + count_of(levels, "INFO"));
    lines.push_back("- WARN: " + count_of(levels, "WARN"));
    lines.push_back("- ERROR: " + count_of(levels, "ERROR"));
    lines.push_back("- DEBUG: " + count_of(levels, "DEBUG"));
    lines.emplace_back();
    lines.push_back("五、关键失败截图");
    if (captures.empty()) {
        lines.push_back("- 本次没有生成失败截图。");
    }
    int number = 0;
    for (const CaptureRecord& capture : captures) {
        ++number;
        lines.push_back(std::to_string(number) + ". [" + capture.level + "] " + capture.name +
                        " -> " + file_name_of(capture.file));
        if (capture.reason && !capture.reason->empty()) {
            lines.push_back("   - 原因: " + *capture.reason);
        }
        // An empty or null meta adds no line.
        if (truthy(capture.meta)) {
            lines.push_back("   - 补充信息: " + py_repr(capture.meta));
        }
    }
    lines.emplace_back();
    lines.push_back("六、识图流水（按真实运行顺序）");
    number = 0;
    for (const Json& event : events) {
        ++number;
        lines.push_back(std::to_string(number) + ". [" + field(event, "ts") + "] " +
                        field(event, "kind") + ": " + field(event, "name"));
        // A missing "hit" reads as a miss, and missing numbers take the fallbacks given here, so
        // each event fills this row completely.
        lines.push_back(std::string("   - 结果: ") + (is_true(event, "hit") ? "命中" : "未命中") +
                        " | 分数: " + fixed3(event, "score", 0.0) +
                        " | 阈值: " + fixed3(event, "effective_threshold", 0.0) +
                        " | 缩放: " + fixed3(event, "scale", 1.0));
        lines.push_back("   - 模式: " + field(event, "mode") + " | 区域: " +
                        field(event, "region") + " | 模板: " + field(event, "template"));
        lines.push_back(std::string("   - fast_mode: ") +
                        (is_true(event, "fast_mode") ? "是" : "否") +
                        " | invert_mode: " + (is_true(event, "invert_mode") ? "是" : "否") +
                        " | 耗时: " + field(event, "elapsed_ms") + "ms");
        // truthy tests whether the value is empty, not what it contains: [0, 0] is a non-empty
        // array and is printed, while null and [] are left out.
        const auto position = event.find("position");
        if (position != event.end() && truthy(*position)) {
            lines.push_back("   - 坐标: " + py_repr(*position));
        }
        const auto extra = event.find("extra");
        if (extra != event.end() && truthy(*extra)) {
            lines.push_back("   - 补充信息: " + py_repr(*extra));
        }
        // The blank line closes each event's block and also sets the last one apart from the next
        // heading.
        lines.emplace_back();
    }
    lines.push_back("七、运行日志（玩家可直接阅读）");
    if (logs.empty()) {
        lines.push_back("- 无日志记录。");
    }
    number = 0;
    for (const Json& entry : logs) {
        ++number;
        // A missing level shows as INFO and a missing message as empty text; a null in either
        // place still prints "None".
        lines.push_back(std::to_string(number) + ". [" + field(entry, "ts") + "] [" +
                        field(entry, "level", "INFO") + "] " + field(entry, "message", ""));
    }
    return lines;
}

// Puts `line_end` between the lines and none after the last. Line breaks inside a line are
// converted too, so the endings stay uniform: "a\nb" and "c" joined with "\r\n" give
// "a\r\nb\r\nc".
std::string join_report_lines(const std::vector<std::string>& lines, std::string_view line_end) {
    std::string out;
    // A flag, because testing `out` for emptiness would lose the break after an empty first line:
    // "" and "a" must give a break followed by "a".
    bool first = true;
    const auto add_text = [&](std::string_view text) {
        for (char c : text) {
            if (c == '\n') {
                out += line_end;
            } else {
                out.push_back(c);
            }
        }
    };
    for (const std::string& line : lines) {
        if (!first) {
            out += line_end;
        }
        first = false;
        add_text(line);
    }
    return out;
}

}  // namespace korvane
