/*
 * Turns a screenshot into a click position: the model's boxes become detection records, those
 * under the confidence threshold drop out, and the rest are paired into one candidate whose car
 * centre is the place to click. CarDetector keeps the model under a mutex, so the background
 * preload and the search share one load. It also lends its folder, clock, log and counters to the
 * debug image writers. A capture or prediction that throws a standard exception is logged and
 * gives no position.
 */
#include "flows/ai_car.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "diagnostics/debug_image.h"
#include "flows/new_car.h"
#include "recognition/regions.h"
#include "settings/config.h"
#include "support/clock.h"
#include "support/file_system.h"
#include "support/log_sink.h"
#include "support/time_format.h"

namespace korvane {

namespace {

// The cast matters because isspace is undefined for negative values, which bytes of 0x80 and above
// can be in a signed char. A text of spaces alone comes back empty.
std::string trimmed(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) {
        ++b;
    }
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) {
        --e;
    }
    return std::string(text.substr(b, e - b));
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The first `n` characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the cut falls in
        // front of a whole character. For "éa" and n = 1, bytes 0 and 1 form the first character,
        // byte 2 starts the second, and the result is the two bytes of "é".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == n) {
                return text.substr(0, i);
            }
            ++chars;
        }
    }
    return text;
}

GpuInfo opencv_gpu() {
    const int devices = cuda_device_count();
    return {devices > 0, devices};
}

// Converting a double outside the range of int is undefined, so the value is limited to plus or
// minus 1e9 first, and NaN and infinities become 0. The fraction is cut towards zero: -3.7 gives
// -3.
int trunc_int(double v) {
    if (!std::isfinite(v)) {
        return 0;
    }
    return static_cast<int>(std::clamp(std::trunc(v), -1e9, 1e9));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records and pairing

std::string detector_class_name(int cls) {
    switch (cls) {
        case 0:
            return "new";
        case 1:
            return "b600";
        case 2:
            return "car";
        default:
            return fmt::format("class_{}", cls);
    }
}

DetectionRecord detection_record(int cls, double conf, double x1, double y1, double x2, double y2) {
    DetectionRecord r;
    r.cls = cls;
    r.name = detector_class_name(cls);
    r.conf = conf;
    r.x1 = x1;
    r.y1 = y1;
    r.x2 = x2;
    r.y2 = y2;
    r.w = x2 - x1;
    r.h = y2 - y1;
    r.cx = (x1 + x2) / 2.0;
    r.cy = (y1 + y2) / 2.0;
    return r;
}

std::optional<DetectionRecord> yolo_box_to_dict(const YoloDetection& d, double threshold) {
    // Written as a negated comparison so that a NaN confidence is rejected too.
    if (!(d.confidence >= threshold)) {
        return std::nullopt;
    }
    return detection_record(d.class_id, d.confidence, d.x1, d.y1, d.x2, d.y2);
}

double yolo_yellow_tag_ratio(const cv::Mat& image, const DetectionRecord& r) {
    try {
        if (image.empty() || image.type() != CV_8UC3) {
            return 0.0;
        }
        // The box is cut to the image, with right and bottom exclusive: x1 = 10.9 and x2 = 20.2
        // cover columns 10 to 19. A box wholly outside ends up with no width or height and reads
        // as 0.0.
        const int left = std::max(0, trunc_int(r.x1));
        const int top = std::max(0, trunc_int(r.y1));
        const int right = std::min(image.cols, trunc_int(r.x2));
        const int bottom = std::min(image.rows, trunc_int(r.y2));
        if (right <= left || bottom <= top) {
            return 0.0;
        }
        cv::Mat hsv;
        cv::cvtColor(image(cv::Rect(left, top, right - left, bottom - top)), hsv,
                     cv::COLOR_BGR2HSV);
        cv::Mat mask;
        // OpenCV stores 8-bit hue as half degrees, so 24 to 42 means 48 to 84 degrees.
        cv::inRange(hsv, cv::Scalar(24, 90, 170), cv::Scalar(42, 255, 255), mask);
        return static_cast<double>(cv::countNonZero(mask)) /
               static_cast<double>(std::max<std::size_t>(1, mask.total()));
    } catch (const std::exception&) {
        return 0.0;
    }
}

double yolo_box_distance(const DetectionRecord& a, const DetectionRecord& b) {
    return std::hypot(a.cx - b.cx, a.cy - b.cy);
}

// Each tag passes four checks in turn: its place on the screen, its yellow share, a badge in reach
// and a car around it. The first one that fails drops the tag and leaves a text in failures.
// Badges and cars are not used up, so several tags may share one.
CarPairing find_yolo_car_candidate(const cv::Mat& image,
                                   const std::vector<DetectionRecord>& records,
                                   double min_tag_yellow_ratio) {
    std::vector<const DetectionRecord*> tags;
    std::vector<const DetectionRecord*> badges;
    std::vector<const DetectionRecord*> cars;
    // The lists hold pointers into records, which must not change during the call. The candidate
    // gets copies, so the result does not depend on records afterwards. Records with other names
    // are ignored.
    for (const DetectionRecord& r : records) {
        if (r.name == "new") {
            tags.push_back(&r);
        } else if (r.name == "b600") {
            badges.push_back(&r);
        } else if (r.name == "car") {
            cars.push_back(&r);
        }
    }
    // This order also decides the order of the failure texts, so the ones reported at the end
    // belong to the lowest rejected tags.
    std::stable_sort(tags.begin(), tags.end(), [](const auto* a, const auto* b) {
        return a->y1 != b->y1 ? a->y1 < b->y1 : a->x1 < b->x1;
    });
    const double W = image.cols;
    const double H = image.rows;
    // The badge's place beside the tag, in pixels of a 1920-wide frame; a wider window shows
    // the cards larger, so the bounds grow with it (never shrink below these).
    const double grow = std::max(1.0, W / kPairingReferenceWidth);
    // At 2560 pixels wide grow is 1.33, which moves the left bound from -120 to -160 and the right
    // one from 80 to about 107. At 1280 wide grow stays 1 and the bounds keep their values.
    const double badge_left = kBadgeLeft * grow;
    const double badge_right = kBadgeRight * grow;
    const double badge_above = kBadgeAbove * grow;
    const double badge_below = kBadgeBelow * grow;
    std::vector<std::string> failures;
    std::vector<CarCandidate> candidates;
    for (const DetectionRecord* tag : tags) {
        // The corner must lie in the part of the frame where tags are accepted: for 1920x1080, x1
        // from 384 and y1 from 172.8 to 993.6. W and H come from the image passed in, so for a
        // captured region the limits are relative to that region.
        if (tag->x1 < 0.2 * W || tag->y1 < 0.16 * H || tag->y1 > 0.92 * H) {
            failures.push_back(fmt::format("tag out area conf={:.2f}", tag->conf));
            continue;
        }
        // An image that is not 8-bit with three channels gives 0.0 here, so with a positive
        // minimum its tags all fail on colour.
        const double yellow = yolo_yellow_tag_ratio(image, *tag);
        if (yellow < min_tag_yellow_ratio) {
            failures.push_back(
                fmt::format("tag color low conf={:.2f} yellow={:.2f}", tag->conf, yellow));
            continue;
        }
        const DetectionRecord* badge = nullptr;
        double badge_cost = std::numeric_limits<double>::infinity();
        for (const DetectionRecord* b : badges) {
            const double dx = b->cx - tag->cx;
            const double dy = b->cy - tag->cy;
            // Offsets run from the tag's centre to the badge's, positive to the right and
            // downwards. The window is lopsided: at grow 1 a badge may sit 80 pixels below the tag
            // but only 12 above.
            if (dx < badge_left || dx > badge_right || dy < badge_above || dy > badge_below) {
                continue;
            }
            // The nearest badge wins by the sum of both offsets. The strict comparison keeps the
            // earlier record on a tie.
            const double cost = std::abs(dx) + std::abs(dy);
            if (cost < badge_cost) {
                badge_cost = cost;
                badge = b;
            }
        }
        if (!badge) {
            failures.push_back(fmt::format("no B600 near tag conf={:.2f}", tag->conf));
            continue;
        }
        const DetectionRecord* car = nullptr;
        double car_distance = std::numeric_limits<double>::infinity();
        for (const DetectionRecord* c : cars) {
            // The negated form also skips sizes that are NaN, along with empty or inverted boxes.
            if (!(c->w > 0) || !(c->h > 0)) {
                continue;
            }
            // The tag's centre must lie in the lower right part of the card, measured from the
            // card's top left corner, and may stick out by 12 percent. For a card at x1 = 100 with
            // w = 200 the centre's x must be 216 to 324; with y1 = 300 and h = 100 its y must be
            // 350 to 412.
            const double rel_x = tag->cx - c->x1;
            const double rel_y = tag->cy - c->y1;
            if (rel_x < 0.58 * c->w || rel_x > 1.12 * c->w || rel_y < 0.5 * c->h ||
                rel_y > 1.12 * c->h) {
                continue;
            }
            // Cards can overlap in reach of one tag, so the one with the closest centre is taken.
            const double distance = yolo_box_distance(*tag, *c);
            if (distance < car_distance) {
                car_distance = distance;
                car = c;
            }
        }
        if (!car) {
            failures.push_back(fmt::format("no target car linked conf={:.2f}", tag->conf));
            continue;
        }
        CarCandidate candidate;
        candidate.tag = *tag;
        candidate.b600 = *badge;
        candidate.car = *car;
        // The weights add up to 1, so the score stays on the scale of the confidences: 0.9, 0.8
        // and 0.7 give 0.306 + 0.224 + 0.266 = 0.796.
        candidate.score = 0.34 * tag->conf + 0.28 * badge->conf + 0.38 * car->conf;
        candidate.yellow = yellow;
        candidates.push_back(std::move(candidate));
    }
    if (candidates.empty()) {
        std::string reason;
        // With six failures first is 2, so texts 2 to 5 are joined. An empty list means there was
        // no tag at all, which gets its own text.
        const std::size_t first = failures.size() > 4 ? failures.size() - 4 : 0;
        for (std::size_t i = first; i < failures.size(); ++i) {
            reason += (i > first ? "; " : "") + failures[i];
        }
        return {std::nullopt, failures.empty() ? std::string("no candidates") : reason};
    }
    // Position decides before score: a higher tag wins even with a lower score, and the score
    // counts only between tags with the same top left corner.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CarCandidate& a, const CarCandidate& b) {
                         if (a.tag.y1 != b.tag.y1) {
                             return a.tag.y1 < b.tag.y1;
                         }
                         if (a.tag.x1 != b.tag.x1) {
                             return a.tag.x1 < b.tag.x1;
                         }
                         return a.score > b.score;
                     });
    return {candidates.front(), "pass"};
}

// ---------------------------------------------------------------------------------------------
// Device and model

std::string resolve_ai_device(std::string_view setting, const GpuInfo& gpu) {
    const std::string wish = lower(trimmed(setting));
    // With a CUDA device, "auto" or an empty setting becomes device "0" and another text goes
    // through as it is, such as "cuda:1" or "cpu". Without one only "cpu" and "mps" are kept, so
    // "cuda:1" falls back to "cpu".
    if (gpu.cuda && gpu.devices >= 1) {
        return wish.empty() || wish == "auto" ? std::string("0") : wish;
    }
    return wish == "cpu" || wish == "mps" ? wish : std::string("cpu");
}

const std::vector<std::string>& default_ai_model_candidates() {
    // Relative entries are resolved against the application folder by resolve_ai_model_path(), and
    // an earlier entry wins over a later one.
    static const std::vector<std::string> candidates = {
        "models/fh6_car_select_yolo.pt",
        "runs/detect/fh6_car_select/yolo11n_all_boxes_v2/weights/best.pt",
        "runs/detect/fh6_car_select/yolo11n_all_boxes/weights/best.pt",
        "runs/detect/runs/fh6_car_select/yolo11n_draft/weights/best.pt",
    };
    return candidates;
}

CarDetector::CarDetector(CarDetectorDeps deps) : deps_(std::move(deps)) {
    // Calling an empty std::function throws, so empty members are replaced here and the other
    // methods can call them without a test.
    if (!deps_.load_model) {
        deps_.load_model = load_yolo_model_file;
    }
    if (!deps_.query_gpu) {
        deps_.query_gpu = opencv_gpu;
    }
}

CarDetector::~CarDetector() {
    // The preload threads use this object through a captured this, so they must end before its
    // members are destroyed. Destroying a joinable std::thread would also end the program.
    wait_preload();
}

std::optional<std::filesystem::path> CarDetector::resolve_ai_model_path() const {
    std::vector<std::string> candidates;
    // The setting goes first so that it overrides the defaults. An empty one is skipped in the
    // loop, and one that repeats a default is looked up only once.
    candidates.push_back(trimmed(deps_.settings.get_text("ai_model_path", "")));
    for (const std::string& c : default_ai_model_candidates()) {
        candidates.push_back(c);
    }
    std::vector<std::string> seen;
    for (const std::string& candidate : candidates) {
        if (candidate.empty() || std::find(seen.begin(), seen.end(), candidate) != seen.end()) {
            continue;
        }
        seen.push_back(candidate);
        std::filesystem::path path = path_from_utf8(candidate);
        if (!path.is_absolute()) {
            path = deps_.app_dir / path;
        }
        // The error_code overloads make a path that cannot be queried count as absent, so the
        // search goes on to the next candidate instead of throwing.
        std::error_code ec;
        // The ".onnx" neighbour is tried before the ".pt" file itself and is enough alone:
        // "models/a.pt" resolves to "models/a.onnx" even when "a.pt" does not exist.
        if (lower(path_to_utf8(path.extension())) == ".pt") {
            std::filesystem::path onnx = path;
            onnx.replace_extension(".onnx");
            if (std::filesystem::is_regular_file(onnx, ec)) {
                return onnx;
            }
        }
        if (std::filesystem::exists(path, ec)) {
            return path;
        }
    }
    return std::nullopt;
}

std::shared_ptr<YoloModel> CarDetector::get_yolo_car_select_model() {
    if (!deps_.settings.get_bool("ai_assist", false)) {
        return nullptr;
    }
    // The path is resolved anew on each call, so a changed setting or a newly added file of higher
    // rank leads to a reload without a restart.
    const std::optional<std::filesystem::path> path = resolve_ai_model_path();
    if (!path) {
        deps_.log.log(
            "[AISelect] model not found. Put best.pt at models/fh6_car_select_yolo.pt or update "
            "config.json ai_model_path.");
        return nullptr;
    }
    // The lock is held through the load. A search that arrives during the preload waits here and
    // then finds the finished model, rather than loading the file a second time.
    std::lock_guard<std::mutex> lock(yolo_car_select_model_lock_);
    if (yolo_car_select_model_ && yolo_car_select_model_path_ == *path) {
        return yolo_car_select_model_;
    }
    ModelLoad load;
    try {
        load = deps_.load_model(*path);
    } catch (const std::exception& e) {
        load = {nullptr, e.what()};
    }
    // A failed load also drops a model loaded earlier from another path. With the stored path
    // cleared, the next call cannot match and tries the file again.
    if (!load.model) {
        yolo_car_select_model_.reset();
        yolo_car_select_model_path_.reset();
        deps_.log.log("[AISelect] cannot load YOLO model: " + load.error);
        return nullptr;
    }
    yolo_car_select_model_ = std::move(load.model);
    yolo_car_select_model_path_ = *path;
    deps_.log.log("[AISelect] model loaded: " + path_to_utf8(*path));
    // Callers get shared ownership, so a model in use outlives a clear or a reload on another
    // thread.
    return yolo_car_select_model_;
}

void CarDetector::preload_ai_model_async() {
    if (!deps_.settings.get_bool("ai_assist", false)) {
        return;
    }
    // The exchange lets just one of several simultaneous callers start the thread. The flag stays
    // set when the load fails; a later search still loads on demand.
    if (preload_started_.exchange(true)) {
        return;
    }
    std::lock_guard<std::mutex> lock(threads_mutex_);
    // An exception that leaves a thread's function ends the program, so standard exceptions are
    // caught and logged inside it. The model itself is not needed here, since the call stores it
    // in the detector.
    preload_threads_.emplace_back([this] {
        try {
            deps_.log.log("[AISelect] preloading model...");
            (void)get_yolo_car_select_model();
        } catch (const std::exception& e) {
            deps_.log.log(std::string("[AISelect] exception: ") + e.what());
        }
    });
}

void CarDetector::clear_detection_model() {
    // This waits for a load in progress, so the model that load stores is cleared as well.
    // Resetting the flag lets the preload run again; finished threads stay in the list until
    // wait_preload() joins them.
    std::lock_guard<std::mutex> lock(yolo_car_select_model_lock_);
    yolo_car_select_model_.reset();
    yolo_car_select_model_path_.reset();
    preload_started_ = false;
}

void CarDetector::wait_preload() {
    std::vector<std::thread> threads;
    {
        // The list is swapped out so that the joins run without the lock. A preload begun
        // meanwhile can still add its thread, which is left for the next wait.
        std::lock_guard<std::mutex> lock(threads_mutex_);
        threads.swap(preload_threads_);
    }
    for (std::thread& t : threads) {
        if (t.joinable()) {
            t.join();
        }
    }
}

std::string CarDetector::resolve_ai_device() const {
    GpuInfo gpu;
    try {
        gpu = deps_.query_gpu();
    } catch (const std::exception&) {
        gpu = {};
    }
    // The qualified name is needed because the member function of the same name hides the free
    // one.
    return korvane::resolve_ai_device(deps_.settings.get_text("ai_device", "auto"), gpu);
}

// ---------------------------------------------------------------------------------------------
// Debug images

namespace {

const cv::Scalar kRed(0, 0, 255);

// Colours are in OpenCV's blue, green, red order: yellow for "new", orange for "b600", green for
// "car" and white for other labels.
cv::Scalar label_colour(const std::string& label) {
    if (label == "new") {
        return {0, 255, 255};
    }
    if (label == "b600") {
        return {0, 128, 255};
    }
    if (label == "car") {
        return {0, 255, 0};
    }
    return {255, 255, 255};
}

void put_text(cv::Mat& img, const std::string& text, cv::Point at, double scale,
              const cv::Scalar& colour) {
    cv::putText(img, text, at, cv::FONT_HERSHEY_SIMPLEX, scale, colour, 2, cv::LINE_AA);
}

cv::Point corner(double x, double y) {
    return {trunc_int(x), trunc_int(y)};
}

// The file name of the next image of a writer: local time, sequence number, status.
std::string debug_file_name(Clock& clock, std::atomic<int>& seq, const std::string& status) {
    // The counter is raised first, so a fresh one gives 0001. It tells apart images written within
    // the same second.
    const int n = ++seq;
    return fmt::format("{}_{:04d}_{}.png", format_local_time(clock.now(), "%Y%m%d_%H%M%S"), n,
                       status);
}

// Writes the raw and the annotated image; throws when either cannot be written.
void write_pair(const std::filesystem::path& root, const std::string& name,
                const std::string& status, const cv::Mat& raw, const cv::Mat& annotated) {
    const std::filesystem::path raw_path = root / "raw" / name;
    // A status other than "pass" goes to the miss folder. Both images share one file name, which
    // cleanup_recent_template_car_miss() relies on to find the raw twin.
    const std::filesystem::path marked_path = root / (status == "pass" ? "pass" : "miss") / name;
    if (!write_debug_image(raw_path, raw)) {
        throw std::runtime_error("cannot write " + path_to_utf8(raw_path));
    }
    if (!write_debug_image(marked_path, annotated)) {
        throw std::runtime_error("cannot write " + path_to_utf8(marked_path));
    }
}

void draw_click(cv::Mat& img, const cv::Point& click, int marker_size) {
    cv::drawMarker(img, click, kRed, cv::MARKER_CROSS, marker_size, 2);
    // The text sits above the click, but its baseline stays at 20 or lower down so that it remains
    // visible: a click at y = 5 is labelled at y = 20.
    put_text(img, fmt::format("CLICK {},{}", click.x, click.y),
             {click.x + 8, std::max(20, click.y - 8)}, 0.6, kRed);
}

}  // namespace

void save_ai_car_debug(CarDetector& detector, const cv::Mat& screenshot, const std::string& status,
                       const std::vector<DetectionRecord>& records,
                       const std::optional<CarCandidate>& candidate, const std::string& reason,
                       const std::optional<cv::Point>& click) {
    try {
        if (screenshot.empty()) {
            throw std::runtime_error("empty screenshot");
        }
        // Copying a cv::Mat shares its pixels, so without the clone the marks would also appear in
        // the raw image.
        cv::Mat img = screenshot.clone();
        for (const DetectionRecord& r : records) {
            const cv::Scalar colour = label_colour(r.name);
            cv::rectangle(img, corner(r.x1, r.y1), corner(r.x2, r.y2), colour, 2);
            put_text(img, fmt::format("{} {:.2f}", r.name, r.conf),
                     {trunc_int(r.x1), std::max(18, trunc_int(r.y1 - 5))}, 0.55, colour);
        }
        // Drawn after the records, so the thicker red frames of the chosen three lie over their
        // class colours.
        if (candidate) {
            for (const DetectionRecord* r : {&candidate->tag, &candidate->b600, &candidate->car}) {
                cv::rectangle(img, corner(r->x1, r->y1), corner(r->x2, r->y2), kRed, 3);
            }
        }
        if (click) {
            draw_click(img, *click, 30);
        }
        if (!reason.empty()) {
            put_text(img, first_chars(reason, 130), {12, 28}, 0.65,
                     candidate ? cv::Scalar(0, 255, 0) : kRed);
        }
        const std::filesystem::path root = detector.app_dir() / "debug" / "car_select_ai";
        write_pair(root, debug_file_name(detector.clock(), detector.ai_car_debug_seq, status),
                   status, screenshot, img);
    } catch (const std::exception& e) {
        detector.log().log(std::string("[AISelect] save debug failed: ") + e.what());
    }
}

void save_template_car_debug(CarDetector& detector, const cv::Mat& screenshot,
                             const std::string& status, const std::string& reason,
                             const std::map<std::string, cv::Rect>& boxes,
                             const std::map<std::string, double>& scores,
                             const std::optional<cv::Point>& click) {
    try {
        if (screenshot.empty()) {
            throw std::runtime_error("empty screenshot");
        }
        cv::Mat img = screenshot.clone();
        for (const auto& [label, box] : boxes) {
            const cv::Scalar colour = label_colour(label);
            cv::rectangle(img, box, colour, 2);
            std::string text = label;
            // A box without a score of the same label is still drawn, with the label alone.
            if (auto it = scores.find(label); it != scores.end()) {
                text += fmt::format(" {:.2f}", it->second);
            }
            put_text(img, text, {box.x, std::max(20, box.y - 6)}, 0.6, colour);
        }
        if (click) {
            draw_click(img, *click, 28);
        }
        if (!reason.empty()) {
            put_text(img, first_chars(reason, 120), {12, 28}, 0.65,
                     status == "miss" ? kRed : cv::Scalar(0, 255, 0));
        }
        const std::filesystem::path root = detector.app_dir() / "debug" / "car_select";
        if (status == "pass") {
            // Runs before the new images are written: once a pass is reached, the misses of the
            // last seconds before it are removed. Older ones stay.
            cleanup_recent_template_car_miss(root, detector.clock().now());
        }
        write_pair(root, debug_file_name(detector.clock(), detector.strict_car_debug_seq, status),
                   status, screenshot, img);
    } catch (const std::exception& e) {
        detector.log().log(std::string("保存 StrictCar 调试图异常: ") + e.what());
    }
}

void cleanup_recent_template_car_miss(const std::filesystem::path& root, double now,
                                      double keep_seconds) {
    try {
        const std::filesystem::path miss = root / "miss";
        std::error_code ec;
        if (!std::filesystem::is_directory(miss, ec)) {
            return;
        }
        for (const auto& entry : std::filesystem::directory_iterator(miss, ec)) {
            try {
                const std::filesystem::path& path = entry.path();
                if (lower(path_to_utf8(path.extension())) != ".png") {
                    continue;
                }
                // This overload throws on failure, which the inner catch turns into skipping the
                // one file. The file clock may count from another epoch, so the time is converted
                // to the system clock before it is compared with now.
                const auto written = std::filesystem::last_write_time(path);
                const double mtime =
                    std::chrono::duration<double>(
                        std::chrono::file_clock::to_sys(written).time_since_epoch())
                        .count();
                // With now = 100 and a limit of 12, a file written at 88 is deleted and one from
                // 87 stays. A time later than now gives a negative age and is deleted too.
                if (now - mtime > keep_seconds) {
                    continue;
                }
                std::filesystem::remove(path, ec);
                std::filesystem::remove(root / "raw" / path.filename(), ec);
            } catch (const std::exception&) {
                // One file's error leaves the others to be looked at.
            }
        }
    } catch (const std::exception&) {
    }
}

// ---------------------------------------------------------------------------------------------
// Detection and the new-car check's entry points

MatchPosition find_new_consumable_car_with_ai(FlowBot& bot, const OptRegion& region,
                                              bool save_miss) {
    if (!bot.car_detector) {
        return std::nullopt;
    }
    CarDetector& detector = *bot.car_detector;
    // Holding this pointer for the whole search keeps the model alive even if the detector is
    // cleared meanwhile.
    const std::shared_ptr<YoloModel> model = detector.get_yolo_car_select_model();
    if (!model) {
        return std::nullopt;
    }
    try {
        CaptureResult capture = bot.regions.capture_region(region);
        if (!capture.ok()) {
            throw std::runtime_error(capture.error);
        }
        const cv::Mat& screen = capture.image;
        PredictParams params;
        // The setting is limited to 32 to 8192 while still 64 bits wide, so the cast to int cannot
        // lose anything.
        params.imgsz = static_cast<int>(
            std::clamp<std::int64_t>(bot.settings.get_int("ai_imgsz", kDefaultAiImgsz), 32, 8192));
        params.conf = bot.settings.get_number("ai_conf", kDefaultAiConf);
        params.device = detector.resolve_ai_device();
        std::vector<DetectionRecord> records;
        // The threshold is given to the model and applied again to its answer, so records below it
        // do not reach the pairing whatever the model returns.
        for (const YoloDetection& d : model->predict(screen, params)) {
            if (auto r = yolo_box_to_dict(d, params.conf)) {
                records.push_back(std::move(*r));
            }
        }
        const CarPairing pairing = find_yolo_car_candidate(
            screen, records,
            bot.settings.get_number("ai_min_tag_yellow_ratio", kDefaultMinTagYellowRatio));
        const bool debug = bot.settings.get_bool("ai_auto_capture", false);
        if (!pairing.candidate) {
            auto count = [&](const char* name) {
                return std::count_if(records.begin(), records.end(),
                                     [&](const DetectionRecord& r) { return r.name == name; });
            };
            // A miss is logged each time, but its images are written only when the caller asks for
            // them and the capture setting is on.
            bot.log.log(fmt::format("[AISelect] miss: new={} b600={} car={}; {}", count("new"),
                                    count("b600"), count("car"), pairing.reason));
            if (save_miss && debug) {
                save_ai_car_debug(detector, screen, "miss", records, std::nullopt, pairing.reason);
            }
            return std::nullopt;
        }
        const CarCandidate& c = *pairing.candidate;
        // local is in pixels of the capture, click has the region's offset added. For a region at
        // (300, 200) and a car centre of (412.6, 250.2), local is (412, 250) and click is (712,
        // 450). The debug image takes local because it is drawn on the capture.
        const cv::Point local(trunc_int(c.car.cx), trunc_int(c.car.cy));
        platform::Point click{local.x, local.y};
        if (region) {
            click.x += region->x;
            click.y += region->y;
        }
        bot.log.log(fmt::format(
            "[AISelect] pass: score={:.3f} new={:.2f} yellow={:.2f} b600={:.2f} car={:.2f}",
            c.score, c.tag.conf, c.yellow, c.b600.conf, c.car.conf));
        if (debug) {
            save_ai_car_debug(detector, screen, "pass", records, c, "pass", local);
        }
        return click;
    } catch (const std::exception& e) {
        bot.log.log(std::string("[AISelect] exception: ") + e.what());
        return std::nullopt;
    }
}

void save_template_car_debug(FlowBot& bot, const cv::Mat& screenshot, const std::string& status,
                             const StrictCarRecord& record, const std::optional<cv::Point>& click) {
    // The counter, clock, log and folder belong to the detector, so without one there is nowhere
    // to write and the call does nothing.
    if (!bot.car_detector) {
        return;
    }
    save_template_car_debug(*bot.car_detector, screenshot, status, record.reason, record.boxes,
                            record.scores, click);
}

}  // namespace korvane
