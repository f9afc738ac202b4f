// The car detector measured on car-list screens of the simulated game that the training
// never saw (scripts/train-detector trains on seeds from 1; these start at 900001 by
// default): box precision and recall per class at IoU 0.5, and, after the pairing rules, the
// share of screens with a new copy of the consumable car where the click lands on such a copy,
// the misses, and the wrong clicks (a click anywhere else, on any screen).
//
//   build/release/bin/bench_car_detector_eval [--model FILE] [--count N] [--first-seed S]
//                                             [--imgsz N] [--conf C]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "detection/yolo_model.h"
#include "flows/ai_car.h"
#include "sim/car_list_samples.h"
#include "testsupport/source_tree.h"

namespace {

using namespace korvane;

// The `&` of two cv::Rect2d is their overlap, with area 0 when they are apart, and the union
// counts that overlap once. Two 10 x 10 boxes shifted by 5 along one side share 50 of 150, so
// 0.33, below the 0.5 a match needs. The check on `uni` avoids 0 / 0 for two empty boxes.
double iou(const cv::Rect2d& a, const cv::Rect2d& b) {
    const double inter = (a & b).area();
    const double uni = a.area() + b.area() - inter;
    return uni > 0 ? inter / uni : 0.0;
}

}  // namespace

// Exits with 2 on an unknown option, 1 when the model does not load and 0 once all the screens are
// scored, however poor the figures are.
int main(int argc, char** argv) {
    std::string model_path =
        (testing::source_resources() / "models" / "fh6_car_select_yolo.onnx").string();
    int count = 300;
    std::uint64_t first = 900001;
    PredictParams params;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--model") {
            model_path = value;
        } else if (name == "--count") {
            count = std::atoi(value.c_str());
        } else if (name == "--first-seed") {
            first = std::strtoull(value.c_str(), nullptr, 10);
        } else if (name == "--imgsz") {
            params.imgsz = std::atoi(value.c_str());
        } else if (name == "--conf") {
            params.conf = std::atof(value.c_str());
        } else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            return 2;
        }
    }
    ModelLoad load = load_yolo_model_file(model_path);
    if (!load.model) {
        std::fprintf(stderr, "cannot load %s: %s\n", model_path.c_str(), load.error.c_str());
        return 1;
    }
    // Totals over all the screens, indexed by class id, so precision and recall are pooled and not
    // averaged per screen.
    int tp[kYoloClasses] = {};
    int fp[kYoloClasses] = {};
    int fn[kYoloClasses] = {};
    int with_target = 0;
    int right = 0;
    int missed = 0;
    int wrong = 0;
    int clicks_without_target = 0;
    for (int n = 0; n < count; ++n) {
        const sim::CarListSample sample = sim::render_car_list_sample(first + n);
        const std::vector<YoloDetection> detections = load.model->predict(sample.image, params);
        // Matching stays within one class: a box on the right card with the wrong class is a false
        // positive of the class it names, and the true box stays unclaimed in its own.
        for (int k = 0; k < kYoloClasses; ++k) {
            std::vector<cv::Rect2d> truth;
            for (const auto& b : sample.boxes) {
                if (static_cast<int>(b.cls) == k) {
                    truth.push_back(b.box);
                }
            }
            // Each true box can be claimed once, so a second detection on the same card counts as
            // a false positive.
            std::vector<bool> used(truth.size(), false);
            for (const YoloDetection& d : detections) {  // by confidence, high first
                if (d.class_id != k) {
                    continue;
                }
                const cv::Rect2d box(d.x1, d.y1, d.x2 - d.x1, d.y2 - d.y1);
                double best = 0.0;
                // Stays -1 while no free true box overlaps; `best` and `at` are set together, so
                // reaching 0.5 means `at` is a valid index.
                int at = -1;
                for (std::size_t j = 0; j < truth.size(); ++j) {
                    const double v = iou(box, truth[j]);
                    if (!used[j] && v > best) {
                        best = v;
                        at = static_cast<int>(j);
                    }
                }
                if (best >= 0.5) {
                    used[static_cast<std::size_t>(at)] = true;
                    ++tp[k];
                } else {
                    ++fp[k];
                }
            }
            fn[k] += static_cast<int>(std::count(used.begin(), used.end(), false));
        }
        std::vector<DetectionRecord> records;
        for (const YoloDetection& d : detections) {
            if (auto r = yolo_box_to_dict(d, params.conf)) {
                records.push_back(*r);
            }
        }
        // The pairing gets only the picture and the records; the sample's ground truth is used
        // just to judge its answer.
        const CarPairing pairing = find_yolo_car_candidate(sample.image, records);
        const bool has_target = !sample.new_consumable_cards.empty();
        with_target += has_target;
        // Finding no candidate is a miss only if a target was there; otherwise it is the right
        // outcome and adds to no count.
        if (!pairing.candidate) {
            if (has_target) {
                ++missed;
                std::printf("miss   %s: %s\n", sample.description.c_str(), pairing.reason.c_str());
            }
            continue;
        }
        const cv::Point2d centre(pairing.candidate->car.cx, pairing.candidate->car.cy);
        // The click is judged by the centre of the car box lying inside a target card, not by IoU.
        const bool on_target =
            std::any_of(sample.new_consumable_cards.begin(), sample.new_consumable_cards.end(),
                        [&](const cv::Rect2d& card) { return card.contains(centre); });
        if (on_target) {
            ++right;
        } else {
            ++wrong;
            // A subset of `wrong`, so `with_target` equals right + missed + (wrong -
            // clicks_without_target): 190 + 4 + (9 - 3) = 200.
            clicks_without_target += !has_target;
            std::printf("WRONG  %s: clicked %.0f,%.0f\n", sample.description.c_str(), centre.x,
                        centre.y);
        }
    }
    // Indexed by class id, so the order here must follow the model's classes.
    static const char* names[kYoloClasses] = {"new", "b600", "car"};
    std::printf("screens %d (seeds %llu..%llu), imgsz %d, conf %.2f\n", count,
                static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(first + count - 1), params.imgsz, params.conf);
    // The floor of 1.0 prints 0 instead of dividing by zero for a class with no boxes. With tp 90,
    // fp 10 and fn 30, precision is 0.9 and recall 0.75.
    for (int k = 0; k < kYoloClasses; ++k) {
        std::printf("  %-5s precision %.4f recall %.4f (tp %d fp %d fn %d)\n", names[k],
                    tp[k] / std::max(1.0, static_cast<double>(tp[k] + fp[k])),
                    tp[k] / std::max(1.0, static_cast<double>(tp[k] + fn[k])), tp[k], fp[k], fn[k]);
    }
    std::printf(
        "pairing: %d screens with a new copy of the consumable car; right card %d "
        "(%.2f %%), missed %d, wrong clicks %d (%d of them on screens without one)\n",
        with_target, right, 100.0 * right / std::max(1, with_target), missed, wrong,
        clicks_without_target);
    return 0;
}
