// The AI car detector with the trained model against the simulated game: one detection on a
// car-list page (the click on the new copy's card, offset by the region), a page without a
// new copy, and the super-wheelspin task with AI only, played to the same ground truth as
// with the templates.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "flows/ai_car.h"
#include "flows/flow_cj.h"
#include "flows/new_car.h"
#include "race_rig.h"
#include "sim/car_list_samples.h"
#include "sim/catalogue.h"
#include "testsupport/source_tree.h"

namespace korvane {
namespace {

using race_test::RaceRig;

constexpr std::uint16_t kDefaultPathCells = 0x3223;  // (3,0) (3,1) (2,1) (1,1) (0,1) (0,0)

sim::Scenario garage(std::vector<sim::OwnedCars> cars, cv::Size client = {1280, 720}) {
    sim::Scenario s;
    s.client_size = {client.width, client.height};
    s.skill_points = 100;
    s.owned_cars = std::move(cars);
    s.driving = 0;
    return s;
}

struct AiRig : RaceRig {
    explicit AiRig(sim::Scenario s, bool ai_only = true) : RaceRig(std::move(s)) {
        bot.car_detector = &detector;
        settings.set_value("ai_assist", true);
        settings.set_value("ai_prefer", true);
        settings.set_value("ai_only", ai_only);
        settings.set_value(
            "ai_model_path",
            (testing::source_resources() / "models" / "fh6_car_select_yolo.onnx").string());
        controls.update([&](ControlValues& v) {
            v.var_chk3 = false;
            v.entry_next3 = "1";
        });
        for (const auto& car : world.truth().cars) {
            start[car.id] = car;
            if (car.model == sim::consumable_model() && car.is_new) {
                new_ids.push_back(car.id);
            }
        }
    }
    std::map<int, sim::CarCopy> cars_now() {
        std::map<int, sim::CarCopy> out;
        for (const auto& car : world.truth().cars) {
            out[car.id] = car;
        }
        return out;
    }

    CarDetector detector{
        CarDetectorDeps{.settings = settings, .log = log, .clock = clock, .app_dir = tmp / "app"}};
    std::map<int, sim::CarCopy> start;
    std::vector<int> new_ids;
};

// The ground truth a run must end with: every new copy of the consumable car got the path's
// cells and lost its tag, every other copy is as it was.
void expect_truth(AiRig& rig) {
    auto now = rig.cars_now();
    for (const auto& [id, before] : rig.start) {
        SCOPED_TRACE("copy " + std::to_string(id));
        const bool target =
            std::find(rig.new_ids.begin(), rig.new_ids.end(), id) != rig.new_ids.end();
        EXPECT_EQ(now[id].mastery, target ? kDefaultPathCells : before.mastery);
        EXPECT_EQ(now[id].is_new, target ? false : before.is_new);
    }
    EXPECT_TRUE(rig.world.truth().keys_held.empty());
}

std::vector<sim::OwnedCars> mixed_list() {
    // Used copies, new copies of the maker's other models, more used copies, then the new
    // copies of the consumable car on the third page.
    return {{"skill", 1, false, true, 0},
            {"consumable", 14, false, false, 0x1000},
            {"marlow_ridge", 1, true, false, 0},
            {"marlow_pip", 1, true, false, 0},
            {"consumable", 9, false, false, 0x1000},
            {"consumable", 2, true, false, 0}};
}

TEST(CjFlow, WithAiOnlyPlaysToTheSameGroundTruthAsWithTheTemplates) {
    for (const bool ai_only : {true, false}) {
        SCOPED_TRACE(ai_only ? "AI only" : "templates");
        AiRig rig(garage(mixed_list()), ai_only);
        if (!ai_only) {
            rig.settings.set_value("ai_assist", false);
            rig.settings.set_value("ai_prefer", false);
        }
        ASSERT_TRUE(rig.frame());
        ASSERT_EQ(rig.new_ids.size(), 2u);
        ASSERT_TRUE(logic_super_wheelspin(rig.bot, 2)) << rig.log.text();
        expect_truth(rig);
        EXPECT_EQ(rig.counters.done(TaskKind::cj), 2);
        if (ai_only) {
            EXPECT_EQ(rig.log.with_prefix("[AISelect] pass: ").size(), 2u) << rig.log.text();
            EXPECT_TRUE(rig.log.with_prefix("[StrictCar]").empty());
            EXPECT_EQ(rig.log.count("[AISelect] model loaded: " +
                                    rig.detector.resolve_ai_model_path()->string()),
                      1);
        } else {
            EXPECT_TRUE(rig.log.with_prefix("[AISelect]").empty());
        }
    }
}

TEST(AiDetection, TheTrainedModelClicksOnlyNewCopiesOfTheConsumableCar) {
    const ModelLoad load =
        load_yolo_model_file(testing::source_resources() / "models" / "fh6_car_select_yolo.onnx");
    ASSERT_TRUE(load.model) << load.error;
    int clicked = 0;
    // Screens the training never saw (its seeds start at 1).
    for (std::uint64_t seed = 5'000'001; seed < 5'000'013; ++seed) {
        const sim::CarListSample sample = sim::render_car_list_sample(seed);
        SCOPED_TRACE(sample.description);
        std::vector<DetectionRecord> records;
        for (const YoloDetection& d : load.model->predict(sample.image, PredictParams{})) {
            if (auto r = yolo_box_to_dict(d)) {
                records.push_back(*r);
            }
        }
        const CarPairing pairing = find_yolo_car_candidate(sample.image, records);
        if (!pairing.candidate) {
            continue;
        }
        const cv::Point2d centre(pairing.candidate->car.cx, pairing.candidate->car.cy);
        EXPECT_TRUE(std::any_of(sample.new_consumable_cards.begin(),
                                sample.new_consumable_cards.end(),
                                [&](const cv::Rect2d& card) { return card.contains(centre); }))
            << "clicked " << centre.x << "," << centre.y;
        ++clicked;
    }
    EXPECT_GT(clicked, 0);
}

}  // namespace
}  // namespace korvane
