// The AI car detector without the game: the pairing rules on detection records, the yellow
// ratio on small pictures, the device choice, the model file's lookup, loading (once per
// file, again after a path change or a failure, PyTorch checkpoints and damaged files) with
// the preload racing a detection, and the debug images with the miss cleanup.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "flows/ai_car.h"
#include "imaging/image_codec.h"
#include "settings/config.h"
#include "support/clock.h"
#include "support/time_format.h"
#include "testsupport/direct_ui.h"
#include "testsupport/recording_log.h"
#include "testsupport/source_tree.h"
#include "testsupport/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// ---------------------------------------------------------------------------------------------
// Pairing

// A 1000 x 1000 screenshot: dark, with yellow wherever a tag box is drawn.
cv::Mat screen_with_tags(const std::vector<DetectionRecord>& records, cv::Size size = {1000, 1000},
                         cv::Scalar tag_colour = cv::Scalar(0, 215, 255)) {
    // The dark grey background has no saturation, so it can never count as yellow. The default tag
    // colour, BGR (0, 215, 255), has a hue of about 25 in OpenCV's 0 to 179 scale, just inside the
    // accepted range of 24 to 42.
    cv::Mat img(size, CV_8UC3, cv::Scalar(30, 30, 30));
    for (const DetectionRecord& r : records) {
        if (r.name == "new") {
            // cv::rectangle paints both corner points, while a record's x2 and y2 are exclusive,
            // hence the minus one. Fractions are cut off: a tag from y 499.75 to 519.75 fills rows
            // 499 to 518.
            cv::rectangle(img, cv::Point(static_cast<int>(r.x1), static_cast<int>(r.y1)),
                          cv::Point(static_cast<int>(r.x2) - 1, static_cast<int>(r.y2) - 1),
                          tag_colour, -1);
        }
    }
    return img;
}

// Class 0 is the one named "new". The box is 40 x 20, so its centre is at (x + 20, y + 10); the
// distances in the pairing cases are counted from that centre.
DetectionRecord tag_at(double x, double y, double conf = 0.9) {
    return detection_record(0, conf, x, y, x + 40, y + 20);
}
// A badge left of a tag at (x, y), as on a card.
DetectionRecord badge_for(double x, double y, double conf = 0.8) {
    // The 50 x 20 box has its centre at (x - 35, y + 10), which is 55 left of the tag's centre and
    // level with it, well inside the accepted bounds.
    return detection_record(1, conf, x - 60, y, x - 10, y + 20);
}
// The card whose lower right holds a tag at (x, y).
DetectionRecord car_for(double x, double y, double conf = 0.7) {
    // The box is 250 x 160, so the tag's centre lies 220 / 250 = 88 % across and 130 / 160 = 81 %
    // down. The car's own centre is at (x - 75, y - 40).
    return detection_record(2, conf, x - 200, y - 120, x + 50, y + 40);
}

// One row of the pairing table. The screenshot is painted from the same records, so every tag in
// the table is fully yellow and a rejection comes from geometry alone.
struct PairingCase {
    const char* name;
    std::vector<DetectionRecord> records;
    // The chosen tag's top-left, or none.
    std::optional<cv::Point2d> chosen_tag;
    // The whole text is compared: "pass" for a choice, otherwise the rejection reasons joined by
    // "; ".
    std::string reason;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct when a case fails.
void PrintTo(const PairingCase& c, std::ostream* os) {
    *os << c.name;
}

class Pairing : public ::testing::TestWithParam<PairingCase> {};

// The reason is checked first so that a failing case still shows it. The has_value comparison must
// be an ASSERT, because the block below dereferences the candidate.
TEST_P(Pairing, ChoosesTheTopmostPassingTagOrGivesTheReasons) {
    const PairingCase& c = GetParam();
    const cv::Mat screen = screen_with_tags(c.records);
    const CarPairing got = find_yolo_car_candidate(screen, c.records);
    EXPECT_EQ(got.reason, c.reason);
    ASSERT_EQ(got.candidate.has_value(), c.chosen_tag.has_value());
    if (c.chosen_tag) {
        // The top-left corner identifies the chosen tag. Exact comparison of doubles works here
        // because the coordinates are passed through unchanged.
        EXPECT_EQ(got.candidate->tag.x1, c.chosen_tag->x);
        EXPECT_EQ(got.candidate->tag.y1, c.chosen_tag->y);
        EXPECT_EQ(got.candidate->reason, "pass");
        EXPECT_GT(got.candidate->yellow, 0.9);
    }
}

// Only the tag's confidence can be varied, since it is the one quoted in the rejection texts; the
// badge stays at 0.8 and the car at 0.7.
std::vector<DetectionRecord> card_at(double x, double y, double tag_conf = 0.9) {
    return {tag_at(x, y, tag_conf), badge_for(x, y), car_for(x, y)};
}

// The order of the parts is kept, so a case can put the expected winner first or last and show
// that the input order does not decide.
std::vector<DetectionRecord> joined(std::vector<std::vector<DetectionRecord>> parts) {
    std::vector<DetectionRecord> out;
    for (auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The badge too far below is centred at y 591 against the tag's 510, so 81 down where 80 is the
// limit. The tag at the card's upper left sits only 30 / 250 = 12 % across. In the six-tag case
// the tag at y 100 is last in the list and out of the area, yet its text is missing from the last
// four: tags are processed from the top edge down, so its failure comes first and is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pairing,
    ::testing::Values(
        PairingCase{"NoDetectionAtAll", {}, std::nullopt, "no candidates"},
        PairingCase{"OneWholeCard", card_at(500, 500), cv::Point2d(500, 500), "pass"},
        // The top edge bounds: 16 % and 92 % of the height are inside.
        PairingCase{"TopEdgeAtExactly16Percent", card_at(500, 160), cv::Point2d(500, 160), "pass"},
        PairingCase{"TopEdgeAtExactly92Percent", card_at(500, 920), cv::Point2d(500, 920), "pass"},
        PairingCase{"TopEdgeJustAbove16Percent", card_at(500, 159.5), std::nullopt,
                    "tag out area conf=0.90"},
        PairingCase{"TopEdgeJustBelow92Percent", card_at(500, 920.5), std::nullopt,
                    "tag out area conf=0.90"},
        PairingCase{"LeftEdgeInTheLeftFifth", card_at(199, 500), std::nullopt,
                    "tag out area conf=0.90"},
        PairingCase{"LeftEdgeAtExactlyAFifth", card_at(200, 500), cv::Point2d(200, 500), "pass"},
        PairingCase{"NoBadgeNearTheTag",
                    {tag_at(500, 500), car_for(500, 500), badge_for(800, 500)},
                    std::nullopt,
                    "no B600 near tag conf=0.90"},
        PairingCase{
            "BadgeTooFarBelow",
            {tag_at(500, 500), car_for(500, 500), detection_record(1, 0.8, 480, 581, 520, 601)},
            std::nullopt,
            "no B600 near tag conf=0.90"},
        PairingCase{"NoCarAroundTheTag",
                    {tag_at(500, 500), badge_for(500, 500), car_for(100, 100)},
                    std::nullopt,
                    "no target car linked conf=0.90"},
        // A tag at the card's upper left is not the card's own tag.
        PairingCase{
            "TagAtTheCardsUpperLeft",
            {tag_at(500, 500), badge_for(500, 500), detection_record(2, 0.7, 490, 490, 740, 650)},
            std::nullopt,
            "no target car linked conf=0.90"},
        PairingCase{
            "ACarOfZeroWidthIsIgnored",
            {tag_at(500, 500), badge_for(500, 500), detection_record(2, 0.7, 300, 380, 300, 540)},
            std::nullopt,
            "no target car linked conf=0.90"},
        // Of two valid cards the higher top edge wins, by a fraction of a pixel, even
        // further right; the left one only between equal top edges.
        PairingCase{"HigherByAFractionWinsThoughFurtherRight",
                    joined({card_at(400, 500), card_at(800, 499.75)}), cv::Point2d(800, 499.75),
                    "pass"},
        PairingCase{"EqualTopEdgesTheLeftWins", joined({card_at(800, 500), card_at(400, 500)}),
                    cv::Point2d(400, 500), "pass"},
        // Only the last four failure texts, in processing order.
        PairingCase{"SixRejectedTagsKeepTheLastFour",
                    {tag_at(500, 300, 0.31), tag_at(500, 400, 0.32), tag_at(500, 500, 0.33),
                     tag_at(500, 600, 0.34), tag_at(500, 700, 0.35), tag_at(500, 100, 0.36)},
                    std::nullopt,
                    "no B600 near tag conf=0.32; no B600 near tag conf=0.33; no B600 near tag "
                    "conf=0.34; no B600 near tag conf=0.35"},
        // Boxes of other classes take no part.
        PairingCase{"OtherClassesAreIgnored",
                    joined({{detection_record(7, 0.99, 480, 480, 560, 540)}, card_at(500, 500)}),
                    cv::Point2d(500, 500), "pass"}));

// Two badges and two cars all qualify for one tag, so this checks the choice among them. The
// winners stand second in their class, which rules out taking the first match. The car centres are
// (410, 430) and (425, 460) against the tag's (520, 510), so the second car is nearer.
TEST(PairingChoice, TheNearestBadgeAndTheCarNearestTheTagAreTakenAndTheClickIsTheCarsCentre) {
    std::vector<DetectionRecord> records = {
        tag_at(500, 500),
        detection_record(1, 0.5, 400, 520, 450, 540),  // |dx| + |dy| = 85 + 20
        detection_record(1, 0.6, 440, 500, 490, 520),  // 45 + 0: nearest
        detection_record(2, 0.4, 260, 330, 560, 530),  // linked, centre further
        car_for(500, 500, 0.7),                        // linked, nearest
    };
    const CarPairing got = find_yolo_car_candidate(screen_with_tags(records), records);
    ASSERT_TRUE(got.candidate);
    // The confidences differ within each class, so they serve as labels that tell which record was
    // taken.
    EXPECT_EQ(got.candidate->b600.conf, 0.6);
    EXPECT_EQ(got.candidate->car.conf, 0.7);
    // The score is a weighted mean of the three confidences, with weights that sum to 1: 0.306 +
    // 0.168 + 0.266 = 0.74.
    EXPECT_DOUBLE_EQ(got.candidate->score, 0.34 * 0.9 + 0.28 * 0.6 + 0.38 * 0.7);
}

// The badge's bounds beside the tag hold as they are up to a 1920-wide screenshot and grow
// with a wider one, where the game draws the cards larger.
TEST(PairingChoice, TheBadgeBoundsGrowWithAScreenshotWiderThan1920) {
    // dx and dy are the offset of the badge's centre from the tag's centre in pixels, with
    // positive dy meaning below the tag.
    struct Case {
        int width;
        double dx;
        double dy;
        bool near;
    };
    // Up to a width of 1920 the bounds are 120 left and 12 up; at 3840 they double to 240 left, 24
    // up, and 160 right and down. The 1280 row guards the lower end: scaling down as well would
    // shrink 120 to 80 and reject a badge that must be accepted.
    for (const Case c :
         {Case{1280, -120, 0, true}, Case{1920, -120, 0, true}, Case{1920, -121, 0, false},
          Case{1920, 0, -13, false}, Case{2560, -87 * 2560.0 / 1920, 0, true},
          Case{3840, -174, 0, true}, Case{3840, -240, 0, true}, Case{3840, -241, 0, false},
          Case{3840, 160, 160, true}, Case{3840, 161, 0, false}, Case{3840, 0, -24, true},
          Case{3840, 0, -25, false}}) {
        SCOPED_TRACE(std::to_string(c.width) + " dx " + std::to_string(c.dx) + " dy " +
                     std::to_string(c.dy));
        // The tag's top-left corner is put at the middle of a 16:9 screenshot, for example (960,
        // 540) at 1920 x 1080. It is then inside the permitted area at every width, and only the
        // badge's offset can decide the outcome.
        const double x = c.width / 2.0;
        const double y = c.width * 9 / 32.0;
        const DetectionRecord tag = tag_at(x, y);
        // The badge is built around its centre, 25 to each side and 10 up and down, so that dx and
        // dy are exactly the offsets being tested.
        const double bx = tag.cx + c.dx;
        const double by = tag.cy + c.dy;
        const std::vector<DetectionRecord> records = {
            tag, detection_record(1, 0.8, bx - 25, by - 10, bx + 25, by + 10), car_for(x, y)};
        const cv::Mat screen = screen_with_tags(records, {c.width, c.width * 9 / 16});
        const CarPairing got = find_yolo_car_candidate(screen, records);
        EXPECT_EQ(got.candidate.has_value(), c.near) << got.reason;
        if (!c.near) {
            // The text proves that the badge bound rejected the tag, not the area, the car link or
            // the colour.
            EXPECT_EQ(got.reason, "no B600 near tag conf=0.90");
        }
    }
}

// Geometry and confidences are those of a card that passes elsewhere, so only the colour can fail.
// Grey 200 is bright enough at a value of 200, but its saturation is 0 where at least 90 is
// needed, giving a ratio of 0.00.
TEST(PairingChoice, AGreyTagIsRejectedWithItsYellowRatio) {
    const std::vector<DetectionRecord> records = card_at(500, 500);
    const cv::Mat grey = screen_with_tags(records, {1000, 1000}, cv::Scalar(200, 200, 200));
    const CarPairing got = find_yolo_car_candidate(grey, records);
    EXPECT_FALSE(got.candidate);
    EXPECT_EQ(got.reason, "tag color low conf=0.90 yellow=0.00");
}

// The threshold is inclusive: 0.25 is kept and 0.2499 is not. A class number without a name
// becomes "class_" plus the number. The distance is the straight line between centres: (3, 4) to
// (9, 12) is 6 across and 8 down, so 10.
TEST(DetectionRecords, BelowTheThresholdNoneElseNamedWithSizeAndCentre) {
    EXPECT_FALSE(yolo_box_to_dict({0.2499, 0, 0, 0, 10, 10}, 0.25));
    const auto r = yolo_box_to_dict({0.25, 2, 10, 20, 50, 100}, 0.25);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "car");
    EXPECT_EQ(r->w, 40);
    EXPECT_EQ(r->h, 80);
    EXPECT_EQ(r->cx, 30);
    EXPECT_EQ(r->cy, 60);
    EXPECT_EQ(yolo_box_to_dict({0.9, 5, 0, 0, 1, 1})->name, "class_5");
    EXPECT_DOUBLE_EQ(
        yolo_box_distance(detection_record(0, 1, 0, 0, 6, 8), detection_record(0, 1, 6, 8, 12, 16)),
        10.0);
}

// ---------------------------------------------------------------------------------------------
// Yellow ratio

TEST(YellowRatio, CountsTheInclusiveHsvRangeInsideTheClippedBox) {
    // 4 x 2 pixels: hue 24 and 42 (the bounds), saturation 90, value 170 are in; hue 23,
    // saturation 89, value 169 and hue 43 are out.
    cv::Mat hsv(2, 4, CV_8UC3);
    // Each of the four pixels meant to be out misses just one bound, and by one step, so a bound
    // that is off by one or made exclusive changes the count. Four of the eight pixels are meant
    // to be in.
    hsv.at<cv::Vec3b>(0, 0) = {24, 90, 170};
    hsv.at<cv::Vec3b>(0, 1) = {42, 255, 255};
    hsv.at<cv::Vec3b>(0, 2) = {23, 200, 200};
    hsv.at<cv::Vec3b>(0, 3) = {30, 89, 200};
    hsv.at<cv::Vec3b>(1, 0) = {30, 200, 169};
    hsv.at<cv::Vec3b>(1, 1) = {43, 200, 200};
    hsv.at<cv::Vec3b>(1, 2) = {30, 200, 200};
    hsv.at<cv::Vec3b>(1, 3) = {30, 200, 200};
    cv::Mat bgr;
    cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
    // The conversion there and back may move a bound by one; take the colours it gives.
    cv::Mat back;
    cv::cvtColor(bgr, back, cv::COLOR_BGR2HSV);
    // The expected count comes from the colours that really reach the function, with the range
    // written out again here instead of shared with the code under test.
    int expected = 0;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            const cv::Vec3b p = back.at<cv::Vec3b>(y, x);
            expected += p[0] >= 24 && p[0] <= 42 && p[1] >= 90 && p[2] >= 170;
        }
    }
    // Guards the test itself: if rounding pushed most pixels out of the range, the ratios below
    // would prove little.
    ASSERT_GE(expected, 3);
    // The divisor is the area of the clipped box, so the oversized box also divides by 8 and not
    // by its own area. For the last box, 0.9 to 2.9 truncates to columns 0 and 1 of the first row:
    // column 1 gives 0.5, and column 0 adds another 0.5 if its hue is still at least 24.
    EXPECT_DOUBLE_EQ(yolo_yellow_tag_ratio(bgr, detection_record(0, 1, 0, 0, 4, 2)),
                     expected / 8.0);
    // A box reaching beyond the picture is clipped to it: the same count.
    EXPECT_DOUBLE_EQ(yolo_yellow_tag_ratio(bgr, detection_record(0, 1, -3.7, -1, 9.9, 5)),
                     expected / 8.0);
    // Corners are truncated toward zero: x1 0.9 starts at column 0.
    EXPECT_DOUBLE_EQ(yolo_yellow_tag_ratio(bgr, detection_record(0, 1, 0.9, 0, 2.9, 1)),
                     (back.at<cv::Vec3b>(0, 0)[0] >= 24 ? 1.0 : 0.0) / 2 + 0.5);
}

// A full yellow box sets the reference of 1.0. The rest are a box without width, a box that starts
// at x 12 in a picture 10 wide and so clips to nothing, an empty picture, and a picture with one
// channel. None of them may throw or divide by zero.
TEST(YellowRatio, EmptyAreasAndBadPicturesGiveZero) {
    const cv::Mat yellow(10, 10, CV_8UC3, cv::Scalar(0, 215, 255));
    EXPECT_EQ(yolo_yellow_tag_ratio(yellow, detection_record(0, 1, 0, 0, 10, 10)), 1.0);
    EXPECT_EQ(yolo_yellow_tag_ratio(yellow, detection_record(0, 1, 5, 5, 5, 9)), 0.0);
    EXPECT_EQ(yolo_yellow_tag_ratio(yellow, detection_record(0, 1, 12, 0, 20, 10)), 0.0);
    EXPECT_EQ(yolo_yellow_tag_ratio(cv::Mat(), detection_record(0, 1, 0, 0, 10, 10)), 0.0);
    EXPECT_EQ(yolo_yellow_tag_ratio(cv::Mat(10, 10, CV_8UC1, cv::Scalar(200)),
                                    detection_record(0, 1, 0, 0, 10, 10)),
              0.0);
}

// ---------------------------------------------------------------------------------------------
// Device

TEST(AiDevice, TheWishIsHonouredOnlyWhereItCanRun) {
    // setting is the raw text from the configuration, gpu is what the machine reports, and device
    // is the name the detector should end up with.
    struct Case {
        const char* setting;
        GpuInfo gpu;
        const char* device;
    };
    // The two machines: one with CUDA and two devices, and one with a default GpuInfo, which
    // stands for no GPU.
    const GpuInfo gpu{true, 2};
    const GpuInfo none{};
    // Blanks and letter case are ignored, so " CPU " means cpu. Without a GPU a numbered or cuda
    // wish falls back to cpu, while mps is passed through. "auto" takes device 0, but only if at
    // least one device is counted: CUDA reported with 0 devices still gives cpu.
    for (const Case& c :
         {Case{"auto", none, "cpu"}, Case{"0", none, "cpu"}, Case{" CPU ", none, "cpu"},
          Case{"mps", none, "mps"}, Case{"cuda:1", none, "cpu"}, Case{"cpu", gpu, "cpu"},
          Case{"auto", gpu, "0"}, Case{"", gpu, "0"}, Case{" Auto", gpu, "0"}, Case{"1", gpu, "1"},
          Case{"auto", GpuInfo{true, 0}, "cpu"}}) {
        EXPECT_EQ(resolve_ai_device(c.setting, c.gpu), c.device)
            << "'" << c.setting << "' gpu=" << c.gpu.cuda << "/" << c.gpu.devices;
    }
}

// ---------------------------------------------------------------------------------------------
// Model file and loading

fs::path trained_model() {
    return testing::source_resources() / "models" / "fh6_car_select_yolo.onnx";
}

// Members are built in the order of their declaration, so detector must stay last: it is handed
// the settings, log, clock and folder declared before it. On destruction it goes first, while
// these still exist, and the temporary folder goes last.
struct DetectorRig {
    explicit DetectorRig(std::function<ModelLoad(const fs::path&)> loader = load_yolo_model_file,
                         std::function<GpuInfo()> gpu = nullptr)
        : detector(CarDetectorDeps{.settings = settings,
                                   .log = log,
                                   .clock = clock,
                                   .app_dir = app,
                                   .load_model = std::move(loader),
                                   .query_gpu = std::move(gpu)}) {
        // With this setting off the detector gives no model at all, so the rig turns it on and the
        // one test of the off state turns it back.
        settings.set_value("ai_assist", true);
    }
    // Creates the parent folders too, because app is only a path until the first file is put
    // there. The returned path is what the tests compare with the detector's answer and its log
    // lines.
    fs::path put(const std::string& relative, const std::string& bytes) {
        const fs::path p = app / relative;
        fs::create_directories(p.parent_path());
        write_file(p, bytes);
        return p;
    }

    testing::TempDir tmp;
    fs::path app = tmp / "app";
    testing::RecordingLog log;
    testing::DirectUi ui;
    SharedControlValues controls;
    Settings settings{tmp / "config.json", log, ui, controls};
    VirtualClock clock;
    CarDetector detector;
};

// A loader that counts its calls and gives an (unusable) model for files that exist.
struct CountingLoader {
    // The loader is copied into a std::function and may be called from the preload thread. The
    // shared pointer makes all copies count into one number, and the atomic lets threads add to it
    // without a lock.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::function<ModelLoad(const fs::path&)> fn() const {
        // The lambda captures a copy of the pointer and not this, so it stays valid even if it
        // outlives the CountingLoader.
        auto c = calls;
        return [c](const fs::path& p) {
            ++*c;
            if (!fs::exists(p)) {
                return ModelLoad{nullptr, "no such file"};
            }
            // Each call makes a new object, so equal pointers in a test mean the model was reused
            // and different ones mean it was loaded again. The network is empty; these tests never
            // run it.
            return ModelLoad{std::make_shared<YoloModel>(cv::dnn::Net()), ""};
        };
    }
};

// Files are added from the lowest priority to the highest, and each addition must change the
// answer. The order from the top is the configured path, then the default in models, then the
// training run's best.pt.
TEST(AiModelPath, CandidatesInOrderRelativeToTheApplicationFolder) {
    DetectorRig rig;
    EXPECT_FALSE(rig.detector.resolve_ai_model_path());
    const fs::path best =
        rig.put("runs/detect/fh6_car_select/yolo11n_all_boxes/weights/best.pt", "x");
    EXPECT_EQ(rig.detector.resolve_ai_model_path(), best);
    // The configured file does not exist: the default one serves.
    rig.settings.set_value("ai_model_path", "  models/mine.onnx ");
    const fs::path fallback = rig.put("models/fh6_car_select_yolo.pt", "x");
    EXPECT_EQ(rig.detector.resolve_ai_model_path(), fallback);
    // A .pt candidate is served by the .onnx beside it.
    const fs::path onnx = rig.put("models/fh6_car_select_yolo.onnx", "x");
    EXPECT_EQ(rig.detector.resolve_ai_model_path(), onnx);
    const fs::path mine = rig.put("models/mine.onnx", "x");
    EXPECT_EQ(rig.detector.resolve_ai_model_path(), mine);
    // An absolute path is taken as it is.
    const fs::path elsewhere = rig.tmp / "elsewhere.onnx";
    write_file(elsewhere, "x");
    rig.settings.set_value("ai_model_path", elsewhere.string());
    EXPECT_EQ(rig.detector.resolve_ai_model_path(), elsewhere);
}

// The model file is present, so the setting alone stops the load. wait_preload must also return
// when no preload was started.
TEST(AiModel, AiAssistOffGivesNoneAndLogsNothing) {
    CountingLoader loader;
    DetectorRig rig(loader.fn());
    rig.put("models/fh6_car_select_yolo.onnx", "x");
    rig.settings.set_value("ai_assist", false);
    EXPECT_FALSE(rig.detector.get_yolo_car_select_model());
    rig.detector.preload_ai_model_async();
    rig.detector.wait_preload();
    EXPECT_FALSE(rig.detector.ai_model_preload_started());
    EXPECT_EQ(*loader.calls, 0);
    EXPECT_TRUE(rig.log.lines().empty());
}

// A failed lookup is not remembered: the second call searches and logs again, so a file added
// later is found without a restart.
TEST(AiModel, MissingFileIsLoggedAtEveryCall) {
    DetectorRig rig;
    EXPECT_FALSE(rig.detector.get_yolo_car_select_model());
    EXPECT_FALSE(rig.detector.get_yolo_car_select_model());
    EXPECT_EQ(rig.log.count("[AISelect] model not found. Put best.pt at "
                            "models/fh6_car_select_yolo.pt or update config.json ai_model_path."),
              2);
}

// The loader's count and the pointer together show when the cached model is used: one load for the
// first path, a second for the new path, and a third only after the model was cleared.
TEST(AiModel, LoadsOncePerFileAndAgainWhenThePathChanges) {
    CountingLoader loader;
    DetectorRig rig(loader.fn());
    const fs::path a = rig.put("models/fh6_car_select_yolo.onnx", "a");
    const fs::path b = rig.put("models/other.onnx", "b");
    const auto first = rig.detector.get_yolo_car_select_model();
    ASSERT_TRUE(first);
    EXPECT_EQ(rig.detector.get_yolo_car_select_model(), first);
    EXPECT_EQ(*loader.calls, 1);
    EXPECT_EQ(rig.log.count("[AISelect] model loaded: " + a.string()), 1);

    rig.settings.set_value("ai_model_path", "models/other.onnx");
    const auto second = rig.detector.get_yolo_car_select_model();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(rig.detector.get_yolo_car_select_model(), second);
    EXPECT_EQ(*loader.calls, 2);
    EXPECT_EQ(rig.log.count("[AISelect] model loaded: " + b.string()), 1);

    // Switched off: the model, its path and the preload flag go; the next use loads again.
    rig.detector.preload_ai_model_async();
    // The preload has to finish before the model is cleared, otherwise its thread could still be
    // at work and the count would depend on timing. It finds the second model already loaded and
    // adds no load, which is why the final count is 3 and not 4.
    rig.detector.wait_preload();
    EXPECT_TRUE(rig.detector.ai_model_preload_started());
    rig.detector.clear_detection_model();
    EXPECT_FALSE(rig.detector.ai_model_preload_started());
    // The path setting still names the second file, so this loads that one again.
    ASSERT_TRUE(rig.detector.get_yolo_car_select_model());
    EXPECT_EQ(*loader.calls, 3);
}

// Three threads ask for the model: the preload, the worker and the test itself. Which one comes
// first varies from run to run, so the race is repeated 20 times, each with a fresh detector that
// has nothing cached.
TEST(AiModel, ThePreloadAndADetectionRacingForTheModelLoadItOnce) {
    for (int round = 0; round < 20; ++round) {
        CountingLoader loader;
        DetectorRig rig(loader.fn());
        rig.put("models/fh6_car_select_yolo.onnx", "a");
        rig.detector.preload_ai_model_async();
        rig.detector.preload_ai_model_async();  // started already: nothing
        std::shared_ptr<YoloModel> from_worker;
        std::thread worker([&] { from_worker = rig.detector.get_yolo_car_select_model(); });
        const auto here = rig.detector.get_yolo_car_select_model();
        // from_worker is a plain shared pointer written by the other thread, so it may be read
        // only after the join.
        worker.join();
        // Waiting here lets the preload finish before the loads are counted; a late second load
        // would otherwise go unseen.
        rig.detector.wait_preload();
        ASSERT_TRUE(here);
        EXPECT_EQ(from_worker, here);
        EXPECT_EQ(*loader.calls, 1);
        EXPECT_EQ(rig.log.count("[AISelect] preloading model..."), 1);
    }
}

std::string model_bytes() {
    return read_file(trained_model());
}

// A small model file kept beside these tests.
std::string test_model(const char* name) {
    // The path starts from the source tree, so the test does not depend on the working directory.
    return read_file(testing::source_resources().parent_path() / "tests" / "flows" / "data" / name);
}

// bytes is a function, so a model file is read when its test runs and not when the table is set
// up. error_part needs to be only a piece of the message.
struct LoadErrorCase {
    const char* name;
    std::function<std::string()> bytes;
    const char* error_part;
};

void PrintTo(const LoadErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class ModelLoadErrors : public ::testing::TestWithParam<LoadErrorCase> {};

// The same bytes go through the loader directly and then through the detector. The direct call
// supplies the exact error text that the detector must log after its own prefix.
TEST_P(ModelLoadErrors, FailWithAPlainReasonAndAreRetriedAtTheNextCall) {
    const LoadErrorCase& c = GetParam();
    const ModelLoad direct = load_yolo_model_bytes(c.bytes());
    EXPECT_FALSE(direct.model);
    EXPECT_NE(direct.error.find(c.error_part), std::string::npos) << direct.error;

    DetectorRig rig;
    const fs::path path = rig.put("models/fh6_car_select_yolo.pt", c.bytes());
    EXPECT_FALSE(rig.detector.get_yolo_car_select_model());
    EXPECT_FALSE(rig.detector.get_yolo_car_select_model());
    // A count of 2 shows that the failure is not cached: the file is read again at each call.
    EXPECT_EQ(rig.log.count("[AISelect] cannot load YOLO model: " + direct.error), 2);
    // The good file put in its place loads at the next call.
    write_file(path, model_bytes());
    // The path still ends in .pt but now holds ONNX bytes, and it loads: the content decides, not
    // the extension.
    EXPECT_TRUE(rig.detector.get_yolo_car_select_model());
    EXPECT_TRUE(rig.log.has("[AISelect] model loaded: " + path.string()));
}

// The zip case passes its length because the text contains zero bytes, at which a plain C string
// would end. The shape [7, 3, 1, 1] in the weights case needs 7 x 3 x 1 x 1 = 21 values. The last
// case is a network whose output does not have the 7 channels the detector expects.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelLoadErrors,
    ::testing::Values(
        LoadErrorCase{"Empty", [] { return std::string(); }, "empty"},
        LoadErrorCase{"PyTorchZip",
                      [] { return std::string("PK\x03\x04\x14\x00\x00\x00archive/data.pkl", 24); },
                      "PyTorch checkpoint (a zip archive)"},
        LoadErrorCase{"PyTorchPickle", [] { return std::string("\x80\x02\x8a\x0alegacy", 10); },
                      "PyTorch checkpoint (a pickle)"},
        LoadErrorCase{"Truncated", [] { return model_bytes().substr(0, model_bytes().size() / 2); },
                      "not a usable ONNX network"},
        LoadErrorCase{"Garbage", [] { return std::string(4096, '\x5a'); },
                      "not a usable ONNX network"},
        // OpenCV's importer would read the weights' 21 values from no data at all.
        LoadErrorCase{"WeightsWithoutValues",
                      [] { return test_model("weights_without_values.onnx"); },
                      "not a usable ONNX network: tensor 'w' holds 0 values where its shape "
                      "[7, 3, 1, 1] needs 21"},
        // A damaged attribute that makes one layer's output several gigabytes.
        LoadErrorCase{"HugeLayerShape", [] { return test_model("huge_layer_shape.onnx"); },
                      "not a usable ONNX network: its layers need"},
        // ... and look up weights of a name the file does not give.
        LoadErrorCase{"WeightsMisnamed", [] { return test_model("weights_misnamed.onnx"); },
                      "not a usable ONNX network: node Conv reads 'w', which nothing before it "
                      "gives"},
        LoadErrorCase{"WrongOutputShape", [] { return test_model("five_channel_head.onnx"); },
                      "expected [1, 7, H / stride, W / stride]"}));

// The table above checks only a part of this text; here it is compared in full because the user
// has to follow its instructions. Eight bytes are enough: the start of the file is recognised and
// no complete archive is needed.
TEST(AiModel, TheCheckpointMessageSaysHowToExport) {
    const ModelLoad load = load_yolo_model_bytes(std::string("PK\x03\x04rest", 8));
    EXPECT_EQ(load.error,
              "this is a PyTorch checkpoint (a zip archive), which OpenCV's DNN runtime cannot "
              "run; export it to ONNX with `scripts/train-detector --export CHECKPOINT` (a raw "
              "head at opset 12) and put the .onnx file beside it or set ai_model_path to it");
}

// The loader reports the failure in the result and puts the path in the text, so a caller checks
// model and needs no try block.
TEST(AiModel, AMissingFileGivenToTheLoaderIsAFailureNotACrash) {
    const ModelLoad load = load_yolo_model_file("/nonexistent/korvane/model.onnx");
    EXPECT_FALSE(load.model);
    EXPECT_EQ(load.error, "no such file: /nonexistent/korvane/model.onnx");
}

// An exception from the query must not leave resolve_ai_device, as detection can still run on the
// CPU. The second rig does not set ai_device, so it also shows that the default setting takes
// device 0 when there is one.
TEST(AiModel, TheGpuQueryThrowingCountsAsNoGpu) {
    DetectorRig rig(load_yolo_model_file, []() -> GpuInfo { throw std::runtime_error("driver"); });
    rig.settings.set_value("ai_device", "auto");
    EXPECT_EQ(rig.detector.resolve_ai_device(), "cpu");
    DetectorRig with_gpu(load_yolo_model_file, [] { return GpuInfo{true, 1}; });
    EXPECT_EQ(with_gpu.detector.resolve_ai_device(), "0");
}

// ---------------------------------------------------------------------------------------------
// Debug images

cv::Mat decode_png(const fs::path& path) {
    const std::string bytes = read_file(path);
    return imaging::decode(bytes, imaging::DecodeMode::Color);
}

// A folder that was never created gives an empty list instead of an exception. Directory iteration
// has no fixed order, so the names are sorted; with equal time stamps this is the order of the
// sequence numbers.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    if (fs::is_directory(dir)) {
        for (const auto& e : fs::directory_iterator(dir)) {
            out.push_back(e.path().filename().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(AiDebugImages, RawAndAnnotatedCopiesUnderNumberedNames) {
    DetectorRig rig;
    // The expected stamp below is made by the same formatting function from the same clock, so the
    // test passes in any time zone.
    rig.clock.set(1767225600.0 + 3600.0 * 5);  // a fixed local time for the name's stamp
    cv::Mat screen(200, 300, CV_8UC3, cv::Scalar(40, 40, 40));
    const std::vector<DetectionRecord> records = card_at(200, 120);
    CarCandidate candidate{records[0], records[1], records[2], 0.8, 1.0, "pass"};
    // The click is given separately from the boxes. The car's centre would be (125, 80), so a mark
    // found at (75, 80) must come from this argument.
    save_ai_car_debug(rig.detector, screen, "pass", records, candidate, "pass", cv::Point(75, 80));
    save_ai_car_debug(rig.detector, screen, "miss", records, std::nullopt, "no candidates");

    const fs::path root = rig.app / "debug" / "car_select_ai";
    const std::string stamp = format_local_time(rig.clock.now(), "%Y%m%d_%H%M%S");
    // One sequence number runs through passes and misses alike, and the raw and annotated copies
    // of a screenshot share their file name, so the two can be matched.
    EXPECT_EQ(names_in(root / "raw"),
              (std::vector<std::string>{stamp + "_0001_pass.png", stamp + "_0002_miss.png"}));
    EXPECT_EQ(names_in(root / "pass"), (std::vector<std::string>{stamp + "_0001_pass.png"}));
    EXPECT_EQ(names_in(root / "miss"), (std::vector<std::string>{stamp + "_0002_miss.png"}));
    // The raw copy is the screenshot itself; the annotated one has the chosen boxes in red
    // and the click mark.
    const cv::Mat raw = decode_png(root / "raw" / (stamp + "_0001_pass.png"));
    ASSERT_EQ(raw.size(), screen.size());
    // PNG is lossless, so not one pixel may differ. As screen is compared after both saves, this
    // also shows that the boxes were drawn on a copy and not on the caller's image.
    EXPECT_EQ(cv::norm(raw, screen, cv::NORM_INF), 0.0);
    const cv::Mat marked = decode_png(root / "pass" / (stamp + "_0001_pass.png"));
    // cv::Mat::at takes the row first: this is x 220, y 120, the middle of the tag's top edge.
    // Colours are in BGR order, so (0, 0, 255) is red.
    EXPECT_EQ(marked.at<cv::Vec3b>(120, 220), cv::Vec3b(0, 0, 255));  // the tag's red edge
    EXPECT_EQ(marked.at<cv::Vec3b>(80, 75), cv::Vec3b(0, 0, 255));    // the cross
    EXPECT_EQ(rig.detector.ai_car_debug_seq.load(), 2);
}

TEST(TemplateDebugImages, APassDeletesTheMissImagesOfTheLastTwelveSeconds) {
    DetectorRig rig;
    // Files get their write times from the real system clock, so the virtual clock is set to the
    // same moment. With an arbitrary virtual time the ages would mean nothing.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    rig.clock.set(now);
    const fs::path root = rig.app / "debug" / "car_select";
    const cv::Mat screen(120, 160, CV_8UC3, cv::Scalar(10, 20, 30));
    save_template_car_debug(rig.detector, screen, "miss", "no strict car candidate", {}, {});
    save_template_car_debug(rig.detector, screen, "miss", "class low", {{"new", {10, 10, 30, 12}}},
                            {{"new", 0.8}});
    // The first miss is 13 seconds old, the second 11.
    auto age = [&](const std::string& name, double seconds) {
        // last_write_time takes a time of the file clock, whose epoch may differ from the system
        // clock's, so the value is converted. The duration_cast is needed because seconds held as
        // a double do not convert implicitly to the clock's integer ticks.
        const auto when = std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::duration<double>(now - seconds))));
        fs::last_write_time(root / "miss" / name, when);
    };
    const std::vector<std::string> misses = names_in(root / "miss");
    // An ASSERT, because the two names are indexed right after it. They are sorted, so misses[0]
    // is the one saved first.
    ASSERT_EQ(misses.size(), 2u);
    age(misses[0], 13.0);
    age(misses[1], 11.0);
    // This file is new enough to fall within the twelve seconds, but it is not a miss image, so
    // the cleanup must leave it.
    write_file(root / "miss" / "notes.txt", "kept");

    save_template_car_debug(rig.detector, screen, "pass", "pass scale:1.000",
                            {{"car", {5, 5, 100, 80}}}, {{"car", 0.9}}, cv::Point(55, 45));
    // The limit of 12 seconds lies between the two ages: the miss of 13 seconds stays and the one
    // of 11 seconds goes.
    EXPECT_EQ(names_in(root / "miss"), (std::vector<std::string>{misses[0], "notes.txt"}));
    const std::vector<std::string> raw = names_in(root / "raw");
    // Three saves made three raw copies, so the deleted miss took its raw copy with it. Only the
    // files in the miss folder were aged, so the first raw copy survives because its miss image
    // did, not because of its own age.
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[0], misses[0]);
    EXPECT_NE(raw[1].find("_0003_pass.png"), std::string::npos);
    EXPECT_EQ(names_in(root / "pass").size(), 1u);
}

TEST(TemplateDebugImages, AnUnwritableFolderIsLoggedNotThrown) {
    DetectorRig rig;
    fs::create_directories(rig.app / "debug");
    // A plain file with the folder's name makes creating the folders below it fail. Unlike removed
    // permissions, this also works when the tests run as an administrator.
    write_file(rig.app / "debug" / "car_select", "a file where the folder should be");
    // The picture's pixels are left unset, since no image can be written here.
    save_template_car_debug(rig.detector, cv::Mat(10, 10, CV_8UC3), "miss", "x", {}, {});
    ASSERT_EQ(rig.log.lines().size(), 1u);
    // rfind with a start position of 0 can match only at the beginning, so this checks the prefix
    // and leaves the system's own error text after it open.
    EXPECT_EQ(rig.log.lines()[0].rfind("保存 StrictCar 调试图异常: ", 0), 0u);
}

}  // namespace
}  // namespace korvane
