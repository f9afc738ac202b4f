/*
 * Builds one HTML page from a session's summary, events, captures and logs, with styles, SVG
 * drawings and pictures embedded in it. build_html_report appends the sections in page order, and
 * helpers return theirs as strings. Event fields are read through getters that give a fallback
 * when a field is absent or of the wrong type. Captures are tied to events by their time text
 * alone. Text from the input goes through html_escape on its way into the markup, and one cache of
 * template sizes serves all captures.
 */
#include "diagnostics/html_report.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "imaging/image_codec.h"
#include "support/file_system.h"

namespace korvane {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kTimelineWidth = 960;
constexpr int kPlotWidth = 300;
constexpr int kPlotHeight = 80;
constexpr std::size_t kMaxLogRows = 2000;
const cv::Scalar kHitColour(0, 200, 0);   // BGR
const cv::Scalar kMissColour(0, 0, 230);  // BGR

// Strings come back without quotes, null as "None", and other values as their JSON text, so 3
// gives "3" and true gives "true". The fallback is only for an absent key or something that is not
// an object.
std::string text_of(const Json& object, const char* key, const char* missing = "-") {
    // The key must be known to exist before it is read, as operator[] on a const object has no
    // defined result for a missing key.
    if (!object.is_object() || !object.contains(key)) {
        return missing;
    }
    const Json& v = object[key];
    if (v.is_string()) {
        return v.get<std::string>();
    }
    if (v.is_null()) {
        return "None";
    }
    return v.dump();
}

// Only real JSON numbers count; the string "0.9" gives the fallback.
double number_of(const Json& object, const char* key, double fallback) {
    if (object.is_object() && object.contains(key) && object[key].is_number()) {
        return object[key].get<double>();
    }
    return fallback;
}

// Anything but a boolean true is a miss, including 1 and the string "true".
bool is_hit(const Json& ev) {
    return ev.is_object() && ev.contains("hit") && ev["hit"].is_boolean() && ev["hit"].get<bool>();
}

// Wants an array of exactly two numbers. Fractions are cut off, so 10.9 becomes 10.
std::optional<cv::Point> position_of(const Json& ev) {
    if (!ev.is_object() || !ev.contains("position") || !ev["position"].is_array() ||
        ev["position"].size() != 2 || !ev["position"][0].is_number() ||
        !ev["position"][1].is_number()) {
        return std::nullopt;
    }
    return cv::Point(ev["position"][0].get<int>(), ev["position"][1].get<int>());
}

// JPEG where the build has it, PNG otherwise; empty when neither encodes.
std::string data_uri(const cv::Mat& image) {
    if (const auto jpeg = imaging::encode_jpeg(image, 75)) {
        return "data:image/jpeg;base64," +
               base64_encode({reinterpret_cast<const char*>(jpeg->data()), jpeg->size()});
    }
    if (const auto png = imaging::encode_png(image)) {
        return "data:image/png;base64," +
               base64_encode({reinterpret_cast<const char*>(png->data()), png->size()});
    }
    return {};
}

// Remembers the pixel size of each template picture by name, so that many events with the same
// template read the file once. It is filled on demand and lives as long as one report.
class TemplateSizes {
  public:
    explicit TemplateSizes(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::optional<cv::Size> size_of(const std::string& name) {
        auto it = sizes_.find(name);
        if (it == sizes_.end()) {
            std::optional<cv::Size> size;
            // A name with two dots in a row anywhere is not opened and has no size, even one like
            // a..b.png.
            if (!name.empty() && name.find("..") == std::string::npos) {
                const cv::Mat img = imaging::read_image_file(dir_ / path_from_utf8(name),
                                                             imaging::DecodeMode::Unchanged);
                if (!img.empty()) {
                    size = img.size();
                }
            }
            // Failures are stored as well, so an unreadable picture is not tried again for each
            // event.
            it = sizes_.emplace(name, size).first;
        }
        return it->second;
    }

  private:
    std::filesystem::path dir_;
    std::map<std::string, std::optional<cv::Size>> sizes_;
};

struct Box {
    cv::Rect rect;  // in capture pixels
    bool hit = false;
    // Plain text; capture_section escapes it when it writes the list.
    std::string label;
};

// The searches of the capture's moment (same second) whose best window lies in the capture.
std::vector<Box> boxes_of(const CaptureRecord& capture, const cv::Size& picture,
                          const std::vector<Json>& events, TemplateSizes& sizes) {
    std::vector<Box> boxes;
    // Event positions and the region share one coordinate system, so taking away the region's
    // corner gives capture pixels. Without a region the capture is taken to start at 0, 0.
    const cv::Point origin =
        capture.region ? cv::Point(capture.region->x, capture.region->y) : cv::Point(0, 0);
    for (const Json& ev : events) {
        // An exact comparison of the two texts, so both sides must write the time in the same
        // format and precision.
        if (text_of(ev, "ts") != capture.ts) {
            continue;
        }
        const auto pos = position_of(ev);
        if (!pos) {
            continue;
        }
        std::string name = text_of(ev, "template", "");
        // A null template arrives here as the text "None", so both spellings of "no template" fall
        // back to the event's name, which then serves as the picture name and in the label.
        if (name.empty() || name == "None") {
            name = text_of(ev, "name", "");
        }
        const auto size = sizes.size_of(name);
        if (!size) {
            continue;
        }
        const double scale = number_of(ev, "scale", 1.0);
        // The match was made at this scale, so the box is the template's size times it, with at
        // least one pixel each way.
        const cv::Size s(std::max(1, static_cast<int>(size->width * scale)),
                         std::max(1, static_cast<int>(size->height * scale)));
        const cv::Point centre = *pos - origin;
        // The position is the centre of the match. A 40 x 20 template at 500, 300 in a region
        // starting at 400, 200 has its centre at 100, 100 and its corner at 80, 90.
        const cv::Rect rect(centre.x - s.width / 2, centre.y - s.height / 2, s.width, s.height);
        // A box that is partly inside is kept whole; only one with no overlap at all is dropped.
        if ((rect & cv::Rect(0, 0, picture.width, picture.height)).area() == 0) {
            continue;
        }
        // A search repeated within the second draws one box.
        const bool again = std::any_of(boxes.begin(), boxes.end(), [&](const Box& b) {
            // The score is not compared, so of several repeats the first one's label is the one
            // shown.
            return b.rect == rect && b.hit == is_hit(ev);
        });
        if (again) {
            continue;
        }
        boxes.push_back(Box{rect, is_hit(ev),
                            fmt::format("{} {:.3f} / {:.3f}", name, number_of(ev, "score", 0.0),
                                        number_of(ev, "effective_threshold", 0.0))});
    }
    return boxes;
}

std::string capture_section(const CaptureRecord& capture, const std::vector<Json>& events,
                            TemplateSizes& sizes) {
    // The caption shows the bare file name, while the picture below is read by its full path.
    const std::string file = path_to_utf8(path_from_utf8(capture.file).filename());
    std::string html = "<figure class=\"capture\"><figcaption>[" + html_escape(capture.level) +
                       "] " + html_escape(capture.name) + " &rarr; " + html_escape(file) +
                       " <span class=\"ts\">" + html_escape(capture.ts) + "</span>";
    if (capture.reason && !capture.reason->empty()) {
        html += "<br>" + html_escape(*capture.reason);
    }
    html += "</figcaption>";
    const cv::Mat picture =
        imaging::read_image_file(path_from_utf8(capture.file), imaging::DecodeMode::Color);
    // An unreadable picture still gets its caption, and the figure is closed here because the rest
    // is skipped.
    if (picture.empty()) {
        return html + "<p class=\"missing\">(the picture cannot be read)</p></figure>";
    }
    const std::vector<Box> boxes = boxes_of(capture, picture.size(), events, sizes);
    // The longer side is brought down to the report's limit; the 1.0 keeps small pictures from
    // being enlarged.
    const double f = std::min(
        1.0, static_cast<double>(kReportPictureSide) / std::max(picture.cols, picture.rows));
    cv::Mat shown;
    cv::resize(picture, shown, cv::Size(), f, f, cv::INTER_AREA);
    for (const Box& b : boxes) {
        // Boxes are scaled by the same factor and drawn after the shrinking, so their lines stay 3
        // pixels thick. At a factor of 0.5, a 40 x 20 box at 80, 90 becomes 20 x 10 at 40, 45. The
        // minimum of 2 keeps tiny ones visible.
        const cv::Rect r(static_cast<int>(b.rect.x * f), static_cast<int>(b.rect.y * f),
                         std::max(2, static_cast<int>(b.rect.width * f)),
                         std::max(2, static_cast<int>(b.rect.height * f)));
        cv::rectangle(shown, r, b.hit ? kHitColour : kMissColour, 3);
    }
    const std::string uri = data_uri(shown);
    // When no encoder worked the image is left out, but the list of searches still follows.
    if (!uri.empty()) {
        html += fmt::format("<img src=\"{}\" width=\"{}\" height=\"{}\" alt=\"{}\">", uri,
                            shown.cols, shown.rows, html_escape(capture.name));
    }
    html += "<ul class=\"boxes\">";
    for (const Box& b : boxes) {
        html += std::string("<li class=\"") + (b.hit ? "hit" : "miss") + "\">" +
                (b.hit ? "命中 " : "未命中 ") + html_escape(b.label) + "</li>";
    }
    if (boxes.empty()) {
        html += "<li>(no search with a position at this moment)</li>";
    }
    return html + "</ul></figure>";
}

std::string timeline_svg(const std::vector<Json>& events, const std::vector<CaptureRecord>& caps) {
    // At least 1, as it is a divisor below and a session may have no events.
    const std::size_t n = std::max<std::size_t>(events.size(), 1);
    std::string svg = fmt::format(
        "<svg class=\"timeline\" width=\"{0}\" "
        "height=\"60\" viewBox=\"0 0 {0} 60\"><rect width=\"{0}\" height=\"60\" "
        "fill=\"#1e1e1e\"/>",
        kTimelineWidth);
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Events are spread by their index and not by time, each in the middle of an equal slot:
        // four events on 960 give 120, 360, 600 and 840.
        const double x = (static_cast<double>(i) + 0.5) * kTimelineWidth / n;
        // Hits take the upper band, 8 to 24, and misses the lower one, 26 to 42, so the two differ
        // by place as well as by colour.
        svg += fmt::format(
            "<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" stroke=\"{3}\" "
            "stroke-width=\"1\"/>",
            x, is_hit(events[i]) ? 8 : 26, is_hit(events[i]) ? 24 : 42,
            is_hit(events[i]) ? "#2ecc40" : "#ff4136");
    }
    for (const CaptureRecord& c : caps) {
        std::size_t at = events.size();
        for (std::size_t i = 0; i < events.size(); ++i) {
            // Finds the first event that is not earlier than the capture. This compares text, so
            // it relies on times that sort as strings and on events listed in time order.
            if (text_of(events[i], "ts") >= c.ts) {
                at = i;
                break;
            }
        }
        const double x = (static_cast<double>(at) + 0.5) * kTimelineWidth / n;
        svg += fmt::format(
            "<polygon points=\"{0:.1f},46 {1:.1f},58 {2:.1f},58\" fill=\"#39cccc\"><title>{3}"
            "</title></polygon>",
            x, x - 5, x + 5, html_escape(c.name));
    }
    return svg + "</svg>";
}

std::string score_plot(const std::string& name, const std::vector<const Json*>& evs) {
    const std::size_t n = std::max<std::size_t>(evs.size(), 1);
    auto x_of = [&](std::size_t i) {
        // Leaves a margin of 4 on both sides. Two events share 292 units, so their points are at
        // 77 and 223.
        return 4.0 + (static_cast<double>(i) + 0.5) * (kPlotWidth - 8) / n;
    };
    // SVG's y axis points down, hence 1 - v: a score of 1 is at 4, 0.5 at 40 and 0 at 76. Values
    // outside 0 to 1 are held at the edge.
    auto y_of = [](double v) { return 4.0 + (1.0 - std::clamp(v, 0.0, 1.0)) * (kPlotHeight - 8); };
    std::string scores;
    std::string thresholds;
    std::string dots;
    int hits = 0;
    for (std::size_t i = 0; i < evs.size(); ++i) {
        const double s = number_of(*evs[i], "score", 0.0);
        // Prefers the threshold that was in effect, then the plain one, then 0.
        const double t =
            number_of(*evs[i], "effective_threshold", number_of(*evs[i], "threshold", 0.0));
        scores += fmt::format("{:.1f},{:.1f} ", x_of(i), y_of(s));
        thresholds += fmt::format("{:.1f},{:.1f} ", x_of(i), y_of(t));
        hits += is_hit(*evs[i]);
        dots += fmt::format("<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"2\" fill=\"{}\"/>", x_of(i),
                            y_of(s), is_hit(*evs[i]) ? "#2ecc40" : "#ff4136");
    }
    // The order in the markup is the drawing order: thresholds first, then the score line, with
    // the dots on top.
    return fmt::format(
        "<div class=\"plot\"><div class=\"plot-title\">{0} <span>({1} hits, {2} misses)"
        "</span></div><svg width=\"{3}\" height=\"{4}\" "
        "viewBox=\"0 0 {3} {4}\"><rect width=\"{3}\" height=\"{4}\" fill=\"#1e1e1e\"/>"
        "<polyline points=\"{5}\" fill=\"none\" stroke=\"#ff851b\" stroke-dasharray=\"4 3\"/>"
        "<polyline points=\"{6}\" fill=\"none\" stroke=\"#7fdbff\"/>{7}</svg></div>",
        html_escape(name), hits, evs.size() - static_cast<std::size_t>(hits), kPlotWidth,
        kPlotHeight, thresholds, scores, dots);
}

}  // namespace

// Goes through the input once, character by character, so the ampersand of an entity just written
// is not escaped again. Both kinds of quotes are replaced because results also go into attributes
// such as alt. The bytes of multi-byte UTF-8 characters pass unchanged.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes make 24 bits, read as four groups of six: "Man" gives 19, 22, 5, 46, which
        // is "TWFu". The casts keep bytes from 0x80 up from being sign-extended over the other
        // bits.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over, and padding fills the group to four characters: "M" gives
    // "TQ==" and "Ma" gives "TWE=".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        const bool two = i + 1 < bytes.size();
        if (two) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += two ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string build_html_report(const HtmlReportInput& in) {
    const Json& s = in.summary;
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
        "<title>Korvane 诊断报告</title><style>"
        "body{background:#121212;color:#ddd;font-family:sans-serif;margin:16px}"
        "h1,h2{color:#fff}table{border-collapse:collapse;font-size:13px}"
        "td,th{border:1px solid #333;padding:2px 6px;text-align:left}"
        ".WARN{color:#ffdc00}.ERROR{color:#ff4136}.DEBUG{color:#888}"
        ".capture{display:inline-block;vertical-align:top;margin:8px;background:#1e1e1e;"
        "padding:8px}.capture img{display:block}.hit{color:#2ecc40}.miss{color:#ff4136}"
        ".ts{color:#888}.plot{display:inline-block;margin:6px}.plot-title{font-size:13px}"
        ".legend span{margin-right:16px}"
        "</style></head><body>\n";
    html += "<h1>Korvane 诊断记录报告</h1>";
    html += "<p>会话: " + html_escape(text_of(s, "session_name")) +
            " | 开始时间: " + html_escape(text_of(s, "started_at")) +
            " | 结束时间: " + html_escape(text_of(s, "finished_at")) + "</p>";
    html += "<p>总识图次数: " + html_escape(text_of(s, "event_count")) +
            " | 命中次数: " + html_escape(text_of(s, "hit_count")) +
            " | 未命中次数: " + html_escape(text_of(s, "miss_count")) +
            " | 日志条数: " + html_escape(text_of(s, "log_count")) +
            " | 失败截图数: " + html_escape(text_of(s, "capture_count")) + "</p>\n";

    html +=
        "<h2 id=\"timeline\">时间线</h2><p class=\"legend\"><span class=\"hit\">| 命中"
        "</span><span class=\"miss\">| 未命中</span><span style=\"color:#39cccc\">&#9650; "
        "失败截图</span></p>";
    html += timeline_svg(in.events, in.captures);
    html += "\n<h2 id=\"captures\">失败截图</h2>";
    // Made outside the loop so that the captures share what has been read.
    TemplateSizes sizes(in.images_dir);
    for (const CaptureRecord& c : in.captures) {
        html += capture_section(c, in.events, sizes);
    }
    if (in.captures.empty()) {
        html += "<p>本次没有生成失败截图。</p>";
    }

    html +=
        "\n<h2 id=\"scores\">分数与阈值</h2><p class=\"legend\"><span style=\"color:#7fdbff\">"
        "&mdash; 分数</span><span style=\"color:#ff851b\">- - 阈值</span></p>";
    // The map sorts by name, so this list keeps the order in which names first appear, and the
    // plots follow it.
    std::vector<std::string> order;
    // Holds pointers into in.events, which stays unchanged while the page is built.
    std::map<std::string, std::vector<const Json*>> by_name;
    for (const Json& ev : in.events) {
        // Events without a name are gathered in one plot titled "-".
        const std::string name = text_of(ev, "name");
        if (!by_name.count(name)) {
            order.push_back(name);
        }
        by_name[name].push_back(&ev);
    }
    for (const std::string& name : order) {
        html += score_plot(name, by_name[name]);
    }

    html +=
        "\n<h2 id=\"log\">运行日志</h2><table><tr><th>#</th><th>时间</th><th>等级</th>"
        "<th>内容</th></tr>";
    // Only the first rows are written, to keep the page's size in bounds; the note after the table
    // tells how many lines there were.
    for (std::size_t i = 0; i < in.logs.size() && i < kMaxLogRows; ++i) {
        const std::string level = text_of(in.logs[i], "level", "INFO");
        // The level is used twice, as the cell's text and as the row's class, which gives WARN,
        // ERROR and DEBUG their colours from the style block.
        html += fmt::format(
            "<tr class=\"{0}\"><td>{1}</td><td>{2}</td><td>{0}</td><td>{3}</td>"
            "</tr>",
            html_escape(level), i + 1, html_escape(text_of(in.logs[i], "ts")),
            html_escape(text_of(in.logs[i], "message", "")));
    }
    html += "</table>";
    if (in.logs.size() > kMaxLogRows) {
        html += fmt::format("<p>(the first {} of {} lines; logs.jsonl holds them all)</p>",
                            kMaxLogRows, in.logs.size());
    }
    return html + "\n</body></html>\n";
}

}  // namespace korvane
