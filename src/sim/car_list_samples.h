#pragma once

// Car-list screens of the simulated game with exact boxes, for training and measuring the
// car detector: one page of the design list of a random garage, drawn and shown as a client
// area of a random size would show it (scaled, blurred, brightness, noise), with the boxes of
// every NEW tag, B600 badge and consumable-car card taken from the layout.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace korvane::sim {

// The detector's classes, in the order of their ids.
enum class DetectorClass : int { new_tag = 0, b600 = 1, car = 2 };
inline constexpr int kDetectorClasses = 3;

struct LabelledBox {
    DetectorClass cls = DetectorClass::new_tag;
    cv::Rect2d box;  // in pixels of the sample's image
};

struct CarListSample {
    cv::Mat image;  // BGR, the client area's size
    std::vector<LabelledBox> boxes;
    // The cards (image pixels) of the new copies of the consumable car on the page: the cards
    // a detector may click. Empty when the page shows none.
    std::vector<cv::Rect2d> new_consumable_cards;
    // What was drawn, for a person reading a failure.
    std::string description;
};

// The sample of one seed: the same seed always gives the same sample.
[[nodiscard]] CarListSample render_car_list_sample(std::uint64_t seed);

// "class cx cy w h" per box, normalised to the image's size, one line each.
[[nodiscard]] std::string yolo_label_text(const CarListSample& sample);

struct SampleExport {
    std::string dir;  // gets images/NNNNNN.png and labels/NNNNNN.txt
    std::uint64_t first_seed = 1;
    int count = 0;
};

// Writes `count` samples of consecutive seeds in the common YOLO folder layout; false and a
// message on failure.
bool export_car_list_samples(const SampleExport& request, std::string* error = nullptr);

}  // namespace korvane::sim
