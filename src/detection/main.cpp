// korvane-detector: the car detector's data and model tools (scripts/train-detector uses
// them, so that training sees its pictures exactly as Korvane's inference does).
//
//   korvane-detector prepare --images DIR --labels DIR --imgsz N --out PREFIX
//                            [--canvas-height H]
//       letterboxes every image of DIR (png, jpg, jpeg, bmp; labels DIR/STEM.txt in the YOLO
//       text layout "class cx cy w h", normalised) onto one canvas N wide and H high (default:
//       5/8 of N, rounded up to 32) and writes PREFIX.u8 (count x H x N x 3 bytes, RGB),
//       PREFIX.boxes.f32 (rows of image index, class, x1, y1, x2, y2 in canvas pixels) and
//       PREFIX.json (count, height, width, files)
//   korvane-detector prepare-sim --count N [--first-seed S] --imgsz N --out PREFIX
//                            [--canvas-height H]
//       the same for N car-list screens of the simulated game (seeds S, S + 1, ...), drawn
//       here without files in between
//   korvane-detector detect MODEL IMAGE [--imgsz N] [--conf C]
//       prints the detections of MODEL on IMAGE, one line each

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "detection/yolo_model.h"
#include "imaging/image_codec.h"
#include "sim/car_list_samples.h"
#include "support/file_system.h"

namespace {

using namespace korvane;

// Returns 2 so that callers can pass it straight on as the exit code; failures while working give
// 1, which lets a script tell a wrong command line from a failed job.
int usage() {
    std::fprintf(stderr,
                 "usage: korvane-detector prepare --images DIR --labels DIR --imgsz N --out "
                 "PREFIX [--canvas-height H]\n"
                 "       korvane-detector prepare-sim --count N [--first-seed S] --imgsz N "
                 "--out PREFIX\n"
                 "       korvane-detector detect MODEL IMAGE [--imgsz N] [--conf C]\n");
    return 2;
}

// Reads name and value pairs from argv[first] on, so "--imgsz 640 --out a" becomes {imgsz: 640,
// out: a}. A repeated name keeps its last value. Unknown names are stored without complaint, and
// the commands look up only the ones they use.
std::optional<std::map<std::string, std::string>> options(int argc, char** argv, int first) {
    std::map<std::string, std::string> out;
    for (int i = first; i < argc; i += 2) {
        const std::string name = argv[i];
        // A word without the leading dashes, or a name with no value after it, rejects the whole
        // command line rather than that one option.
        if (name.rfind("--", 0) != 0 || i + 1 >= argc) {
            return std::nullopt;
        }
        out[name.substr(2)] = argv[i + 1];
    }
    return out;
}

// Accepts whole numbers from 1 to 8192. "960" passes; "960px", "0", "-5" and an empty text give
// none. A number too large for long is clamped by strtol and so fails the upper limit as well.
std::optional<int> whole(const std::string& text) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || v <= 0 || v > 8192) {
        return std::nullopt;
    }
    return static_cast<int>(v);
}

// Appends letterboxed canvases and their boxes to PREFIX.u8 and PREFIX.boxes.f32.
class PreparedWriter {
  public:
    // Both data files are opened, and emptied if they exist, before the first picture is added. A
    // failed open is not reported here: the stream stays in its failed state, later writes do
    // nothing, and finish() reports it.
    PreparedWriter(const std::string& prefix, int width, int height)
        : prefix_(prefix),
          width_(width),
          height_(height),
          pixels_(path_from_utf8(prefix + ".u8"), std::ios::binary),
          boxes_(path_from_utf8(prefix + ".boxes.f32"), std::ios::binary) {}

    // `boxes`: class and (x1, y1, x2, y2) as fractions of the image's size.
    void add(const cv::Mat& image, const std::vector<std::pair<int, cv::Rect2d>>& boxes,
             const std::string& name) {
        // The scale is chosen from the width alone, so a tall picture can come out higher than the
        // fixed canvas. On a 960 x 608 canvas a 1000 x 1000 picture is refitted with scale 0.608
        // and fills 608 x 608.
        Letterbox box = letterbox_for(image.size(), width_);
        if (box.content.height > height_) {
            // Taller than the canvas: fit its height (the scale then differs from inference).
            box.scale = static_cast<double>(height_) / image.rows;
            // The height is set to the canvas height itself, so rounding cannot push it a pixel
            // over. The width is kept at 1 or more because a very narrow picture could round to 0.
            box.content = cv::Size(
                std::max(1, static_cast<int>(std::lround(image.cols * box.scale))), height_);
            // With the canvas equal to the content, the letterboxed picture needs no padding of
            // its own; the full-size canvas below supplies it.
            box.canvas = box.content;
            ++squeezed_;
        }
        // Every picture gets a canvas of the same size, so record i of PREFIX.u8 starts at i *
        // height * width * 3. The content sits in the top left corner, which is why the boxes need
        // scaling but no offset.
        cv::Mat canvas(height_, width_, CV_8UC3, cv::Scalar::all(kYoloPadValue));
        letterbox_image(image, box)(cv::Rect(cv::Point(0, 0), box.content))
            .copyTo(canvas(cv::Rect(cv::Point(0, 0), box.content)));
        cv::cvtColor(canvas, canvas, cv::COLOR_BGR2RGB);
        // One write covers the whole picture because a newly allocated cv::Mat has no gaps between
        // its rows. A 960 x 608 canvas takes 1751040 bytes.
        pixels_.write(reinterpret_cast<const char*>(canvas.data),
                      static_cast<std::streamsize>(canvas.total() * canvas.elemSize()));
        // Fraction times picture size times scale, folded into one factor. For a picture 1920 wide
        // at scale 0.5, sx is 960 and an x of 0.25 lands at pixel 240.
        const double sx = image.cols * box.scale;
        const double sy = image.rows * box.scale;
        for (const auto& [cls, r] : boxes) {
            // The row starts with the index of the current picture, so count_ may grow only after
            // the boxes are written. A picture without boxes still takes an index but has no row.
            // Rows are six floats in the machine's byte order.
            const float row[6] = {static_cast<float>(count_),
                                  static_cast<float>(cls),
                                  static_cast<float>(r.x * sx),
                                  static_cast<float>(r.y * sy),
                                  static_cast<float>((r.x + r.width) * sx),
                                  static_cast<float>((r.y + r.height) * sy)};
            boxes_.write(reinterpret_cast<const char*>(row), sizeof row);
        }
        names_.push_back(name);
        ++count_;
    }

    // Call once, after the last add(). The streams are closed before they are tested, because an
    // error may show only when the buffers are flushed. The JSON is written last and only if both
    // data files succeeded.
    int finish() {
        nlohmann::json meta = {{"count", count_},
                               {"height", height_},
                               {"width", width_},
                               {"squeezed", squeezed_},
                               {"files", names_}};
        pixels_.close();
        boxes_.close();
        if (!pixels_ || !boxes_ ||
            !write_file_bytes(path_from_utf8(prefix_ + ".json"), meta.dump(1) + "\n")) {
            std::fprintf(stderr, "korvane-detector: cannot write %s.*\n", prefix_.c_str());
            return 1;
        }
        std::printf("prepared %d images (%d squeezed) on a %dx%d canvas\n", count_, squeezed_,
                    width_, height_);
        return 0;
    }

  private:
    std::string prefix_;
    int width_;
    int height_;
    std::ofstream pixels_;
    std::ofstream boxes_;
    nlohmann::json names_ = nlohmann::json::array();
    int count_ = 0;
    int squeezed_ = 0;
};

// Gives width and height, or none for a number whole() refuses. Both round up to the stride
// multiple: with 32, an imgsz of 640 gives 640 x 416 (400 rounded up), and 1000 gives 1024 x 640.
std::optional<std::pair<int, int>> canvas_of(const std::map<std::string, std::string>& opt) {
    const std::optional<int> imgsz = opt.count("imgsz") ? whole(opt.at("imgsz")) : 960;
    if (!imgsz) {
        return std::nullopt;
    }
    const int width =
        (*imgsz + kYoloStrideMultiple - 1) / kYoloStrideMultiple * kYoloStrideMultiple;
    int height =
        (width * 5 / 8 + kYoloStrideMultiple - 1) / kYoloStrideMultiple * kYoloStrideMultiple;
    if (opt.count("canvas-height")) {
        const std::optional<int> h = whole(opt.at("canvas-height"));
        if (!h) {
            return std::nullopt;
        }
        // A height given by the caller is used as it stands, without rounding to the stride
        // multiple.
        height = *h;
    }
    return std::pair{width, height};
}

int prepare_sim(const std::map<std::string, std::string>& opt) {
    const auto canvas = canvas_of(opt);
    // The presence of "out" and "count" is settled here, since the at() calls below would throw on
    // a missing key.
    if (!canvas || !opt.count("out") || !opt.count("count")) {
        return usage();
    }
    const std::optional<int> count = whole(opt.at("count"));
    const unsigned long long first =
        opt.count("first-seed") ? std::strtoull(opt.at("first-seed").c_str(), nullptr, 10) : 1;
    if (!count) {
        return usage();
    }
    PreparedWriter writer(opt.at("out"), canvas->first, canvas->second);
    for (int i = 0; i < *count; ++i) {
        // Sample i uses seed first + i, so a run of 100 from seed 1 and another from seed 101
        // share no seed.
        const sim::CarListSample sample = sim::render_car_list_sample(first + i);
        std::vector<std::pair<int, cv::Rect2d>> boxes;
        // add() expects fractions of the picture, while the sample's boxes are in pixels. Holding
        // the size as double also keeps the divisions below in floating point.
        const double w = sample.image.cols;
        const double h = sample.image.rows;
        for (const sim::LabelledBox& b : sample.boxes) {
            boxes.emplace_back(
                static_cast<int>(b.cls),
                cv::Rect2d(b.box.x / w, b.box.y / h, b.box.width / w, b.box.height / h));
        }
        writer.add(sample.image, boxes, sample.description);
    }
    return writer.finish();
}

int prepare(const std::map<std::string, std::string>& opt) {
    // "imgsz" is required here, although canvas_of() would fall back to 960 without it.
    for (const char* key : {"images", "labels", "imgsz", "out"}) {
        if (!opt.count(key)) {
            return usage();
        }
    }
    const auto canvas = canvas_of(opt);
    if (!canvas) {
        return usage();
    }
    const std::filesystem::path images = path_from_utf8(opt.at("images"));
    const std::filesystem::path labels = path_from_utf8(opt.at("labels"));
    std::vector<std::filesystem::path> files;
    // Subfolders are not entered. A folder that cannot be opened throws, which main() turns into a
    // message and exit code 1.
    for (const auto& entry : std::filesystem::directory_iterator(images)) {
        std::string ext = entry.path().extension().string();
        // The cast to unsigned char matters: std::tolower is undefined for negative values, which
        // plain char can hold for non-ASCII letters.
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (entry.is_regular_file() &&
            (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".bmp")) {
            files.push_back(entry.path());
        }
    }
    // Directory order is unspecified; sorting gives the same files the same indexes on each run.
    std::sort(files.begin(), files.end());

    PreparedWriter writer(opt.at("out"), canvas->first, canvas->second);
    for (const auto& file : files) {
        const cv::Mat image = imaging::read_image_file(file, imaging::DecodeMode::Color);
        if (image.empty()) {
            std::fprintf(stderr, "korvane-detector: skipping unreadable %s\n",
                         path_to_utf8(file).c_str());
            // A skipped picture uses up no index, so the output stays dense and "count" can be
            // lower than the number of files found.
            continue;
        }
        std::vector<std::pair<int, cv::Rect2d>> boxes;
        // A missing label file is no error: the first getline fails and the picture is added
        // without boxes.
        std::ifstream label(labels / (file.stem().string() + ".txt"));
        std::string line;
        while (std::getline(label, line)) {
            std::istringstream in(line);
            int cls = 0;
            double cx = 0, cy = 0, w = 0, h = 0;
            // A malformed line or an out-of-range class drops that line alone. Anything after the
            // fifth value is ignored.
            if (!(in >> cls >> cx >> cy >> w >> h) || cls < 0 || cls >= kYoloClasses) {
                continue;
            }
            // YOLO gives the centre, Rect2d wants the top left corner: "0.5 0.5 0.2 0.4" becomes
            // corner (0.4, 0.3) with size 0.2 x 0.4.
            boxes.emplace_back(cls, cv::Rect2d(cx - w / 2, cy - h / 2, w, h));
        }
        writer.add(image, boxes, path_to_utf8(file.filename()));
    }
    return writer.finish();
}

int detect(const std::string& model_path, const std::string& image_path,
           const std::map<std::string, std::string>& opt) {
    PredictParams params;
    if (opt.count("imgsz")) {
        // An unusable size falls back to 960 here, where the prepare commands would stop with the
        // usage text.
        params.imgsz = whole(opt.at("imgsz")).value_or(960);
    }
    if (opt.count("conf")) {
        params.conf = std::strtod(opt.at("conf").c_str(), nullptr);
    }
    ModelLoad load = load_yolo_model_file(path_from_utf8(model_path));
    if (!load.model) {
        std::fprintf(stderr, "korvane-detector: %s\n", load.error.c_str());
        return 1;
    }
    const cv::Mat image =
        imaging::read_image_file(path_from_utf8(image_path), imaging::DecodeMode::Color);
    if (image.empty()) {
        std::fprintf(stderr, "korvane-detector: cannot read %s\n", image_path.c_str());
        return 1;
    }
    for (const YoloDetection& d : load.model->predict(image, params)) {
        // Class, confidence, then the two corners. A picture without detections prints nothing and
        // still exits with 0.
        std::printf("%d %.3f %.1f %.1f %.1f %.1f\n", d.class_id, d.confidence, d.x1, d.y1, d.x2,
                    d.y2);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string command = argv[1];
    // File system and JSON errors surface as exceptions; catching them here gives the tool a
    // message and exit code 1 instead of an abort.
    try {
        if (command == "prepare") {
            auto opt = options(argc, argv, 2);
            return opt ? prepare(*opt) : usage();
        }
        if (command == "prepare-sim") {
            auto opt = options(argc, argv, 2);
            return opt ? prepare_sim(*opt) : usage();
        }
        // The model and the picture are positional, so options start at argv[4] here and at
        // argv[2] for the other commands. With fewer arguments, control falls through to the usage
        // text, as for an unknown command.
        if (command == "detect" && argc >= 4) {
            auto opt = options(argc, argv, 4);
            return opt ? detect(argv[2], argv[3], *opt) : usage();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvane-detector: %s\n", e.what());
        return 1;
    }
    return usage();
}
