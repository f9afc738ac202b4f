/*
 * Keeps one diagnostic session at a time, from the creation of its folder to its reports. Starting
 * publishes a filled record behind `trace_`; log lines and matches are then appended to JSON-lines
 * files and counted, while snapshots become PNG files. Finishing marks the session, which stops
 * matches and snapshots but lets log lines through, reads the files back for the reports and then
 * drops the pointer. `mutex_` guards this state and is released before each call to the log sink,
 * because the sink may call back into the trace on the same thread.
 */
#include "diagnostics/trace_session.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "diagnostics/debug_image.h"
#include "diagnostics/html_report.h"
#include "diagnostics/trace_files.h"
#include "support/json_write.h"
#include "support/time_format.h"
#include "support/utf8.h"

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;
using trace_files::path_to_utf8;

// Part of folder names, so it has no ":", which Windows does not allow there.
constexpr const char* kStampFormat = "%Y%m%d_%H%M%S";
constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";
// Starts logs.jsonl and report.txt; events.jsonl goes without, which is why the two JSON files are
// read back with different `skip_bom` values.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Report folders tried for one stamp before giving up ("stamp", "stamp_2", ...).
constexpr int kMaxFolderAttempts = 1000;

// Changes only the bytes "a" to "z", so multi-byte UTF-8 characters pass through intact and the
// locale plays no part.
std::string upper_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// report.html from the files of the session and its snapshots. Like every diagnostic write it
// never disturbs the run: a failure leaves no page and nothing else changed.
void write_html_report(const DiagnosticTraceRecord& record, const Json& summary,
                       const std::filesystem::path& images_dir) {
    try {
        HtmlReportInput input;
        input.summary = summary;
        input.captures = record.captures;
        input.images_dir = images_dir;
        // A file that is missing or cannot be read leaves its list empty and the page is still
        // built; a session without a search has no events file.
        if (const auto text = trace_files::read_bytes(record.events_path)) {
            input.events = read_json_lines(*text, /*skip_bom=*/false);
        }
        if (const auto text = trace_files::read_bytes(record.logs_path)) {
            input.logs = read_json_lines(*text, /*skip_bom=*/true);
        }
        (void)trace_files::write_bytes(record.report_dir / "report.html", build_html_report(input));
    } catch (const std::exception&) {
    }
}

// An unset value becomes null, so the key still appears in the event line.
template <typename T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Letters and digits (in the Unicode sense), "-" and "_" kept; anything else becomes "_".
std::string safe_file_name(const std::string& name) {
    // Replacement goes by code point, not by byte: "a/b.c" gives "a_b_c". Separators and dots are
    // replaced too, so a name cannot add a folder level or an extension of its own.
    const std::string text = name.empty() ? std::string("capture") : name;
    std::string out;
    for (char32_t c : utf8::decode(text)) {
        if (c == U'-' || c == U'_' || utf8::is_letter_or_digit(c)) {
            out += utf8::encode(c);
        } else {
            out.push_back('_');
        }
    }
    return out;
}

bool file_is_empty_or_missing(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // An error while asking for the size, as for a file not yet created, counts as empty, and the
    // caller then begins with the byte-order mark.
    return ec || size == 0;
}

}  // namespace

// The clock and the log sink are kept by reference and must outlive the trace; the functions, the
// folder and the line end are owned.
DiagnosticTrace::DiagnosticTrace(std::filesystem::path app_dir, Clock& clock, LogSink& log_sink,
                                 CaptureFunction capture, InfoProvider window_info,
                                 InfoProvider calibration, std::string line_end)
    : app_dir_(std::move(app_dir)),
      clock_(clock),
      log_sink_(log_sink),
      capture_(std::move(capture)),
      window_info_(std::move(window_info)),
      calibration_(std::move(calibration)),
      line_end_(std::move(line_end)) {}

std::string DiagnosticTrace::now_text() const {
    return format_local_time(clock_.now(), kTimeFormat);
}

// A provider that is unset, throws a standard exception or returns something other than an object
// yields {}, so one bad source does not cost the session its summary.
Json DiagnosticTrace::provided(const InfoProvider& provider) const {
    if (!provider) {
        return Json::object();
    }
    try {
        Json value = provider();
        return value.is_object() ? value : Json::object();
    } catch (const std::exception&) {
        return Json::object();
    }
}

// Only creates the folder: no session is opened, and the error text is dropped.
std::optional<std::filesystem::path> DiagnosticTrace::create_diagnostic_report_dir() {
    std::string error;
    return create_report_dir(error);
}

std::optional<std::filesystem::path> DiagnosticTrace::create_report_dir(std::string& error) {
    const std::filesystem::path base = app_dir_ / "debug" / "diagnostics";
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    // The error code is tested instead of the return value, since create_directories also returns
    // false when the folder already exists.
    if (ec) {
        error = path_to_utf8(base) + ": " + ec.message();
        return std::nullopt;
    }
    // Taken once, so the suffixes count up from one stamp even if the second changes during the
    // loop.
    const std::string stamp = format_local_time(clock_.now(), kStampFormat);
    for (int attempt = 1; attempt <= kMaxFolderAttempts; ++attempt) {
        const std::filesystem::path dir =
            base / (attempt == 1 ? stamp : stamp + "_" + std::to_string(attempt));
        // create_directory is exclusive: false when the folder exists, so a session started
        // in the same second never shares the folder of the one before.
        if (std::filesystem::create_directory(dir, ec)) {
            return dir;
        }
        std::error_code exists_ec;
        // An error while something does exist at the path, for example a plain file of that name,
        // counts as a taken name and the next suffix is tried. With nothing there, as when
        // permission is missing, another suffix would not help, so the loop ends.
        if (ec && !std::filesystem::exists(dir, exists_ec)) {
            error = path_to_utf8(dir) + ": " + ec.message();
            return std::nullopt;
        }
    }
    error = path_to_utf8(base / stamp) + ": too many report folders with this name";
    return std::nullopt;
}

bool DiagnosticTrace::start_diagnostic_trace_session(const std::string& session_name,
                                                     bool diagnostic_mode_on) {
    // A session left open (a run that was never stopped) keeps its report.
    finish_diagnostic_trace_session();
    // Tested after the finish above, so a start with the mode off still closes a session left
    // open.
    if (!diagnostic_mode_on) {
        return false;
    }
    std::string error;
    const std::optional<std::filesystem::path> dir = create_report_dir(error);
    std::filesystem::path captures;
    if (dir) {
        captures = *dir / "captures";
        std::error_code ec;
        std::filesystem::create_directory(captures, ec);
        if (ec) {
            error = path_to_utf8(captures) + ": " + ec.message();
            // The new folder is still empty, so a plain remove is enough. `error` already holds
            // its text, so reusing `ec` loses nothing.
            std::filesystem::remove(*dir, ec);
        }
    }
    // `dir` is still set when only the captures folder failed, so the error text has to be tested
    // as well.
    if (!dir || !error.empty()) {
        log_sink_.log("[Diagnostic] 无法创建诊断目录，本次运行不记录诊断: " + error, "WARN");
        return false;
    }

    // Filled completely before it is published under the lock, so other threads cannot see a
    // half-set record. It is shared because a snapshot in progress may still hold it after the
    // session is closed.
    auto session = std::make_shared<Session>();
    DiagnosticTraceRecord& record = session->record;
    record.session_name = session_name;
    record.report_dir = *dir;
    record.events_path = *dir / "events.jsonl";
    record.logs_path = *dir / "logs.jsonl";
    record.captures_dir = captures;
    record.started_at = now_text();
    {
        std::lock_guard lock(mutex_);
        trace_ = std::move(session);
    }
    // Logged after the lock is released: the sink can lead straight back to record_diagnostic_log,
    // which locks the same non-recursive mutex. With such a sink this line also lands in the new
    // session's own log.
    log_sink_.log("[Diagnostic] 已开启诊断记录: " + path_to_utf8(*dir), "DEBUG");
    return true;
}

void DiagnosticTrace::record_diagnostic_log(const std::string& level, const std::string& message,
                                            const std::string& ts) {
    std::lock_guard lock(mutex_);
    // `finishing` is deliberately not part of this test, unlike for matches and snapshots, so the
    // closing lines of the finish are still written.
    if (!trace_) {
        return;
    }
    DiagnosticTraceRecord& record = trace_->record;
    const std::string level_text = level.empty() ? std::string("INFO") : upper_ascii(level);
    Json event = Json::object();
    event["ts"] = ts.empty() ? now_text() : ts;
    event["kind"] = "log";
    event["level"] = level_text;
    event["message"] = message;
    std::string line;
    if (file_is_empty_or_missing(record.logs_path)) {
        line = kBom;
    }
    line += json_dump_line(event);
    line += line_end_;
    // The counters below move only after a successful append, so a line that could not be written
    // is not counted.
    if (!trace_files::append_bytes(record.logs_path, line)) {
        return;
    }
    ++record.log_count;
    Json& count = record.log_levels[level_text];
    // For a level not seen before, operator[] has just inserted null, which counts as 0: two
    // "WARN" lines take the entry from null to 1 to 2.
    count = (count.is_number_integer() ? count.get<std::int64_t>() : 0) + 1;
}

// The answer can be out of date as soon as the lock is released, so the recording methods repeat
// the test themselves.
bool DiagnosticTrace::recording() {
    std::lock_guard lock(mutex_);
    return trace_ && !trace_->finishing;
}

void DiagnosticTrace::record_diagnostic_match(const MatchEvent& e) {
    std::lock_guard lock(mutex_);
    if (!trace_ || trace_->finishing) {
        return;
    }
    DiagnosticTraceRecord& record = trace_->record;
    Json event = Json::object();
    // Stamped under the lock that also covers the append, so lines stand in time order as long as
    // the clock does not go back.
    event["ts"] = now_text();
    event["kind"] = e.kind;
    event["name"] = e.name;
    event["region"] = optional_json(e.region_name);
    event["threshold"] = optional_json(e.threshold);
    event["effective_threshold"] = optional_json(e.effective_threshold);
    event["fast_mode"] = optional_json(e.fast_mode);
    event["invert_mode"] = optional_json(e.invert_mode);
    event["hit"] = e.hit;
    // A score or scale of 0 means "none measured", as an unset one does.
    event["score"] = e.score && *e.score != 0.0 ? *e.score : 0.0;
    event["scale"] = e.scale && *e.scale != 0.0 ? *e.scale : 1.0;
    event["mode"] = e.mode;
    event["template"] = optional_json(e.template_name);
    event["position"] = e.position ? Json::array({e.position->x, e.position->y}) : Json(nullptr);
    event["elapsed_ms"] = optional_json(e.elapsed_ms);
    if (!e.extra.is_null() && !e.extra.empty()) {
        event["extra"] = e.extra;
    }
    // Text and line end go out in one append. On failure no counter changes, which keeps
    // event_count equal to hit_count plus miss_count.
    if (!trace_files::append_bytes(record.events_path, json_dump_line(event) + line_end_)) {
        return;
    }
    ++record.event_count;
    if (e.hit) {
        ++record.hit_count;
    } else {
        ++record.miss_count;
    }
}

std::optional<std::string> DiagnosticTrace::capture_diagnostic_snapshot(
    const SnapshotRequest& request) {
    // A key yields at most one snapshot per session. A dedupe key that is present but empty falls
    // back to the name.
    const std::string key =
        request.dedupe_key && !request.dedupe_key->empty() ? *request.dedupe_key : request.name;
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        // This early test spares the capture and the encoding for a repeated key; the deciding
        // test comes under the second lock.
        if (!trace_ || trace_->finishing || trace_->record.capture_keys.count(key) > 0) {
            return std::nullopt;
        }
        session = trace_;
    }

    // Capturing and encoding happen outside the lock, so log lines of other threads are not
    // held up by them.
    cv::Mat image;
    if (request.image_bgr) {
        // Assigning a cv::Mat shares the pixels, so the caller's image must not change until it
        // has been encoded.
        image = *request.image_bgr;
    } else if (capture_) {
        try {
            image = capture_(request.region);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    std::vector<unsigned char> png;
    // Also reached when there is neither an image nor a capture function. The key has not been
    // taken yet, so a later request may try again.
    if (image.empty() || !encode_png(image, png)) {
        return std::nullopt;
    }

    // Held through the file write and the bookkeeping, so two threads cannot get the same number.
    // Comparing the pointers below also keeps a picture out of a new session opened in the
    // meantime.
    std::lock_guard lock(mutex_);
    // The session may have been finished, or the key taken, while the picture was made.
    if (trace_ != session || session->finishing || session->record.capture_keys.count(key) > 0) {
        return std::nullopt;
    }
    DiagnosticTraceRecord& record = session->record;
    const std::int64_t index = record.capture_count + 1;
    // The first snapshot, named "login page", becomes "001_login_page.png"; from 1000 on the
    // number simply grows to four digits.
    const std::filesystem::path file =
        record.captures_dir / trace_files::path_from_utf8(fmt::format(
                                  "{:03d}_{}.png", index, safe_file_name(request.name)));
    if (!write_file_bytes(file, png)) {
        return std::nullopt;
    }
    // Number and key are taken only now, so a failed write leaves both free for the next request.
    record.capture_count = index;
    record.capture_keys.insert(key);
    CaptureRecord capture;
    capture.ts = now_text();
    capture.name = request.name;
    capture.level = request.level.empty() ? std::string("WARN") : upper_ascii(request.level);
    capture.reason = request.reason;
    capture.file = path_to_utf8(file);
    capture.region = request.region;
    capture.meta = request.meta.is_null() ? Json::object() : request.meta;
    record.captures.push_back(std::move(capture));
    return path_to_utf8(file);
}

// Works from the lines on disk and the captures in memory. It takes no lock itself, so the caller
// must hold `mutex_` to keep appends out while the files are read.
std::optional<std::string> DiagnosticTrace::write_report(const Session& session,
                                                         const Json& summary) const {
    const DiagnosticTraceRecord& record = session.record;
    std::vector<Json> events;
    std::vector<Json> logs;
    std::error_code ec;
    // A missing file is normal, as in a session without a search, and gives an empty list; a file
    // that exists but cannot be read fails the report.
    if (std::filesystem::exists(record.events_path, ec)) {
        const std::optional<std::string> text = trace_files::read_bytes(record.events_path);
        if (!text) {
            return "cannot read " + path_to_utf8(record.events_path);
        }
        events = read_json_lines(*text, /*skip_bom=*/false);
    }
    if (std::filesystem::exists(record.logs_path, ec)) {
        const std::optional<std::string> text = trace_files::read_bytes(record.logs_path);
        if (!text) {
            return "cannot read " + path_to_utf8(record.logs_path);
        }
        logs = read_json_lines(*text, /*skip_bom=*/true);
    }
    const std::string body =
        std::string(kBom) +
        join_report_lines(build_report_lines(summary, record.captures, events, logs), line_end_);
    const std::filesystem::path path = record.report_dir / "report.txt";
    if (!trace_files::write_bytes(path, body)) {
        return "cannot write " + path_to_utf8(path);
    }
    return std::nullopt;
}

void DiagnosticTrace::finish_diagnostic_trace_session() {
    {
        std::lock_guard lock(mutex_);
        // Spares the providers when there is nothing to finish. The lock is then released while
        // they run, so the same test is repeated below, in case another thread finished first.
        if (!trace_ || trace_->finishing) {
            return;
        }
    }
    // The providers take the locks of their own records; they are asked before the trace's
    // lock is taken, so no lock order between the two can arise.
    const Json window_info = provided(window_info_);
    const Json calibration = provided(calibration_);

    std::shared_ptr<Session> session;
    std::optional<std::string> report_error;
    std::string report_dir;
    std::int64_t hits = 0;
    std::int64_t misses = 0;
    Json page_summary;
    {
        std::lock_guard lock(mutex_);
        if (!trace_ || trace_->finishing) {
            return;
        }
        session = trace_;
        // From here on no match or snapshot changes the record, so the HTML report can read the
        // captures without the lock. Log lines still move the log counters.
        session->finishing = true;
        const DiagnosticTraceRecord& record = session->record;
        Json summary = Json::object();
        summary["session_name"] = record.session_name;
        summary["started_at"] = record.started_at;
        summary["finished_at"] = now_text();
        summary["event_count"] = record.event_count;
        summary["hit_count"] = record.hit_count;
        summary["miss_count"] = record.miss_count;
        // Fixed before the closing lines are logged, so logs.jsonl can end up with more lines than
        // this count.
        summary["log_count"] = record.log_count;
        summary["log_levels"] = record.log_levels;
        summary["capture_count"] = record.capture_count;
        summary["window_info"] = window_info;
        summary["calibration"] = calibration;
        summary["events_path"] = path_to_utf8(record.events_path);
        summary["logs_path"] = path_to_utf8(record.logs_path);
        // A summary that cannot be written does not stop the report.
        trace_files::write_bytes(record.report_dir / "summary.json",
                                 json_dump_indented(summary, 2, line_end_));
        // An exception is turned into error text, so the code below still runs and the session
        // gets closed.
        try {
            report_error = write_report(*session, summary);
        } catch (const std::exception& e) {
            report_error = e.what();
        }
        // Copied out for the steps that run after the lock is released.
        page_summary = summary;
        report_dir = path_to_utf8(record.report_dir);
        hits = record.hit_count;
        misses = record.miss_count;
    }

    // The visual report, outside the lock: it decodes and encodes every snapshot.
    write_html_report(session->record, page_summary, app_dir_ / "images" / "1080p");

    // The session is still open here, so these lines land in logs.jsonl after the report.
    if (report_error) {
        log_sink_.log("[Diagnostic] 生成文本诊断报告失败: " + *report_error, "ERROR");
    }
    log_sink_.log(fmt::format("[Diagnostic] 诊断记录已保存: {} (hits={}, misses={})", report_dir,
                              hits, misses),
                  "DEBUG");

    std::lock_guard lock(mutex_);
    // While the lock was free, a start on another thread may have found this session already
    // finishing and put a new one in its place; that one must not be dropped.
    if (trace_ == session) {
        trace_.reset();
    }
}

// Returns a copy made under the lock, so the caller can read it while recording goes on. A session
// that is finishing still counts as open.
std::optional<DiagnosticTraceRecord> DiagnosticTrace::diagnostic_trace() const {
    std::lock_guard lock(mutex_);
    if (!trace_) {
        return std::nullopt;
    }
    return trace_->record;
}

}  // namespace korvane
