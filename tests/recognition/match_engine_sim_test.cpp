// Ladder searches on the simulated game's screens: the match engine against the reference
// backend (cv::matchTemplate), as the engine's own suite checks them on synthetic screens.

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include "engine/match_engine.h"
#include "sim/factory_templates.h"
#include "sim/layout.h"
#include "sim/renderer.h"
#include "testsupport/match_oracle.h"

namespace korvane {
namespace {

using testing::oracle::blurred;
using testing::oracle::darkened;
using testing::oracle::expect_same_decision;
using testing::oracle::gray_of;
using testing::oracle::kFastLadder;
using testing::oracle::ladder_of;

// The simulated game's own screens, grabbed from smaller windows, blurred or darkened, with
// the reference images searched as the matchers search them: the ladder scaled to the window.
struct SimCase {
    std::string name;      // the reference image searched
    std::string showcase;  // the image whose screen is shown
    cv::Size window;
    int variant;  // 1 blurred, 2 darkened
    bool colour;
    bool inverted;
};

class SimLadderTest : public ::testing::TestWithParam<SimCase> {};

TEST_P(SimLadderTest, EngineDecidesAsTheReference) {
    const SimCase& c = GetParam();
    const auto state = sim::showcase_state(c.showcase);
    ASSERT_TRUE(state.has_value());
    cv::Mat screen = sim::render_screen(*state, sim::layout_screen(*state));
    cv::resize(screen, screen, c.window, 0, 0, cv::INTER_AREA);
    screen = c.variant == 1 ? blurred(screen) : darkened(screen);
    const cv::Mat cut = sim::cut_template(c.name);
    ASSERT_FALSE(cut.empty());
    cv::Mat templ;
    cv::Mat mask;
    if (cut.channels() == 4) {
        cv::extractChannel(cut, mask, 3);
        cv::cvtColor(cut, templ, cv::COLOR_BGRA2BGR);
    } else {
        templ = cut;
    }
    if (!c.colour) {
        templ = gray_of(templ);
        screen = gray_of(screen);
    }
    std::vector<double> scales;
    const double window_scale = c.window.width / 1920.0;
    for (double s : kFastLadder) {
        scales.push_back(s * window_scale);
    }
    const auto ladder = ladder_of(templ, scales, c.inverted, mask);
    expect_same_decision(screen, ladder, mask.empty() ? 0.75 : 0.7, "matcher threshold");
}

INSTANTIATE_TEST_SUITE_P(
    SimScreens, SimLadderTest,
    ::testing::Values(
        SimCase{"VEI.png", "VEI.png", {1600, 900}, 1, false, false},
        SimCase{"racenotfound.png", "VEI.png", {1280, 720}, 2, false, true},
        SimCase{"restart.png", "restart.png", {1280, 720}, 2, false, true},
        SimCase{"likeauthor.png", "dislikeauthor.png", {1600, 900}, 1, false, false},
        SimCase{"newCC.png", "newCC.png", {1600, 900}, 1, true, false},
        SimCase{"skillcarbrand.png", "skillcarbrand.png", {1280, 720}, 2, true, false},
        SimCase{"collectionjournal.png", "collectionjournal.png", {1600, 900}, 1, true, false},
        SimCase{"carcollection.png", "carcollection.png", {1280, 720}, 2, true, false}),
    [](const auto& info) {
        std::string label = info.param.name.substr(0, info.param.name.find('.')) + "_on_" +
                            info.param.showcase.substr(0, info.param.showcase.find('.')) + "_" +
                            std::to_string(info.param.window.height) +
                            (info.param.variant == 1 ? "_blurred" : "_dark") +
                            (info.param.colour ? "_colour" : "_gray") +
                            (info.param.inverted ? "_inverted" : "");
        return label;
    });

}  // namespace
}  // namespace korvane
