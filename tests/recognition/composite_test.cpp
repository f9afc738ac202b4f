// The composite car-plus-tag recogniser on synthetic card lists and on a car list rendered by
// the simulated game.

#include "recognition/composite.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "imaging/image_codec.h"
#include "matcher_fixture.h"
#include "sim/sim_test_util.h"
#include "sim/world.h"
#include "testsupport/source_tree.h"

namespace korvane {
namespace {

using testing::noise;
using testing::paste;
using testing::RecognitionStack;

// A card of noise with a tag of noise on it; the card template is the card without the tag.
struct Cards {
    cv::Mat card = noise(90, 60, 11);
    cv::Mat tag = noise(16, 12, 12);
    cv::Point tag_at{66, 40};

    cv::Mat tagged() const {
        cv::Mat c = card.clone();
        paste(c, tag, tag_at.x, tag_at.y);
        return c;
    }
};

// The thresholds of the skill-car search.
constexpr CompositeParams kCardParams{
    .main_threshold = 0.75, .like_threshold = 0.68, .final_threshold = 0.72};

class CompositeTest : public ::testing::Test {
  protected:
    CompositeTest() {
        stack.put_image("card.png", cards.card);
        stack.put_image("tag.png", cards.tag);
    }
    MatchPosition find(const std::vector<MaskRect>& masks = {}) {
        return stack.matcher.find_image_with_element_multi("card.png", "tag.png", std::nullopt,
                                                           kCardParams, masks);
    }
    platform::Point centre_at(int x, int y) const {
        return {x + cards.card.cols / 2, y + cards.card.rows / 2};
    }

    RecognitionStack stack;
    Cards cards;
};

TEST(CompositeFloor, IsTheMainThresholdLessTwelveHundredthsButNeverBelowFiftyFive) {
    EXPECT_DOUBLE_EQ(composite_candidate_floor(0.6), 0.55);
    EXPECT_NEAR(composite_candidate_floor(0.75), 0.63, 1e-12);
    EXPECT_NEAR(composite_candidate_floor(0.7), 0.58, 1e-12);
}

TEST_F(CompositeTest, APerfectCardWithoutATagIsNeverReturned) {
    paste(stack.screen.desktop, cards.card, 300, 200);
    // A tag far from any card does not count either.
    paste(stack.screen.desktop, cards.tag, 1200, 800);
    EXPECT_FALSE(find().has_value());
    EXPECT_TRUE(stack.log.take().empty());
}

TEST_F(CompositeTest, ATaggedCardIsFoundAtItsCentreAndLogged) {
    paste(stack.screen.desktop, cards.tagged(), 300, 200);
    const MatchPosition hit = find();
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(*hit, centre_at(300, 200));
    const auto lines = stack.log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[MultiMatch] 锁定目标: card.png+tag.png | 综合: ", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find(" | 标签: 1.000"), std::string::npos) << lines[0];
}

TEST_F(CompositeTest, OfTwoTaggedCardsTheHigherWinsThenTheLeft) {
    struct Case {
        const char* name;
        cv::Point exact;     // an exact tagged card
        cv::Point degraded;  // a tagged card with noise on it: a lower blended score
        cv::Point expected;
    };
    const Case cases[] = {
        {"higher beats a better lower card", {300, 600}, {900, 200}, {900, 200}},
        {"same row: left beats a better right card", {900, 400}, {300, 400}, {300, 400}},
        {"same row: the left exact card", {300, 400}, {900, 400}, {300, 400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecognitionStack local;
        local.put_image("card.png", cards.card);
        local.put_image("tag.png", cards.tag);
        cv::Mat degraded = cards.tagged();
        cv::Mat grain = noise(degraded.cols, degraded.rows, 99);
        cv::addWeighted(degraded, 0.85, grain, 0.15, 0.0, degraded);
        paste(local.screen.desktop, cards.tagged(), c.exact.x, c.exact.y);
        paste(local.screen.desktop, degraded, c.degraded.x, c.degraded.y);
        const MatchPosition hit = local.matcher.find_image_with_element_multi(
            "card.png", "tag.png", std::nullopt, kCardParams);
        ASSERT_TRUE(hit.has_value());
        EXPECT_EQ(*hit, centre_at(c.expected.x, c.expected.y));
    }
}

TEST_F(CompositeTest, AMaskOverACardMakesItUnfindable) {
    paste(stack.screen.desktop, cards.tagged(), 300, 200);
    const std::vector<MaskRect> over_card = {{300, 200, 390, 260}};
    EXPECT_FALSE(find(over_card).has_value());

    // With a second card on screen, masking the first finds the second.
    paste(stack.screen.desktop, cards.tagged(), 1000, 700);
    const MatchPosition first = find();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, centre_at(300, 200));
    const MatchPosition second = find(over_card);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, centre_at(1000, 700));
}

// Two candidates a few positions apart: the card drawn twice at half strength, offset by
// `step`, so the card template scores about 0.71 at both positions and near 0 elsewhere. A
// noise bar, the tag, lies along the card so that it fits inside the tag window (the card
// enlarged by 5 pixels) of the second candidate only. Whether the second one is judged at
// all then decides the outcome.
struct TwinCandidates {
    cv::Point first;
    cv::Point step;  // (4, 0) or (0, 4)

    cv::Point second() const { return first + step; }
    // The card template, the tag bar and the desktop with both drawn.
    void draw(RecognitionStack& stack, const cv::Mat& card) const {
        const int w = card.cols;
        const int h = card.rows;
        const cv::Size area(w + step.x, h + step.y);
        cv::Mat a = noise(area.width, area.height, 31);
        cv::Mat b = noise(area.width, area.height, 32);
        paste(a, card, 0, 0);
        paste(b, card, step.x, step.y);
        cv::Mat blend;
        cv::addWeighted(a, 0.5, b, 0.5, 0.0, blend);
        paste(stack.screen.desktop, blend, first.x, first.y);
        // Horizontal twins: a bar above the card, 8 wider than it; vertical twins: a bar to
        // its left, 8 taller than it.
        const cv::Mat bar = step.x > 0 ? noise(w + 8, 5, 33) : noise(5, h + 8, 33);
        const cv::Point bar_at =
            step.x > 0 ? cv::Point(first.x, first.y - 5) : cv::Point(first.x - 5, first.y);
        paste(stack.screen.desktop, bar, bar_at.x, bar_at.y);
        stack.put_image("card.png", card);
        stack.put_image("bar.png", bar);
    }
};

TEST(CompositeCells, OnlyTheFirstCandidateOfATenByTenCellIsJudged) {
    struct Case {
        const char* name;
        TwinCandidates twins;
        bool second_judged;  // the two positions fall in different cells
    };
    const Case cases[] = {
        // Columns 300 and 304: one cell (30), though two cells of 8 (37, 38).
        {"one cell, side by side", {{300, 200}, {4, 0}}, false},
        // Columns 296 and 300: cells 29 and 30, though one cell of 8 (37).
        {"across a cell border, side by side", {{296, 200}, {4, 0}}, true},
        {"two cells, side by side", {{306, 200}, {4, 0}}, true},
        // Rows 400 and 404: one cell; rows 406 and 410: two.
        {"one cell, one above the other", {{500, 400}, {0, 4}}, false},
        {"two cells, one above the other", {{500, 406}, {0, 4}}, true},
    };
    const cv::Mat card = noise(60, 90, 11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecognitionStack stack;
        c.twins.draw(stack, card);
        // The final threshold is low enough for the half-strength card; the tag decides.
        const MatchPosition hit = stack.matcher.find_image_with_element_multi(
            "card.png", "bar.png", std::nullopt,
            {.main_threshold = 0.75, .like_threshold = 0.68, .final_threshold = 0.6});
        if (c.second_judged) {
            ASSERT_TRUE(hit.has_value());
            EXPECT_EQ(*hit, (platform::Point{c.twins.second().x + card.cols / 2,
                                             c.twins.second().y + card.rows / 2}));
            const auto lines = stack.log.take();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(" | 标签: 1.000"), std::string::npos) << lines[0];
        } else {
            EXPECT_FALSE(hit.has_value());
            EXPECT_TRUE(stack.log.take().empty());
        }
    }
}

TEST_F(CompositeTest, AStoppedRunSearchesNothing) {
    paste(stack.screen.desktop, cards.tagged(), 300, 200);
    stack.running.stop();
    const int grabs = stack.screen.virtual_grabs;
    EXPECT_FALSE(find().has_value());
    EXPECT_EQ(stack.screen.virtual_grabs, grabs);
}

TEST_F(CompositeTest, AMissingTemplateIsAMissNotAnError) {
    paste(stack.screen.desktop, cards.tagged(), 300, 200);
    EXPECT_FALSE(stack.matcher.find_image_with_element_multi("card.png", "absent.png").has_value());
    for (const auto& line : stack.log.take()) {
        EXPECT_EQ(line.find("find_image_with_element_multi 异常"), std::string::npos) << line;
    }
}

std::filesystem::path factory_images() {
    return testing::source_resources() / "images" / "1080p";
}

// The simulated game's car list for an event, rendered at 1920 x 1080.
cv::Mat rendered_car_list(sim::Scenario scenario, std::optional<cv::Point>* skill_card) {
    VirtualClock clock;
    scenario.search_delay = {0.2, 0.0};
    sim::World world(scenario, clock);
    sim::testing::open_event(world, clock, "123456789");
    clock.advance(1.0);
    world.tap("enter");  // event information -> event mode
    clock.advance(1.0);
    world.tap("enter");  // event mode -> car list
    clock.advance(1.0);
    if (world.truth().screen != sim::ScreenId::CarList) {
        return cv::Mat();
    }
    *skill_card = sim::testing::element_centre(world, "skillcar.png");
    return world.picture().clone();
}

TEST(CompositeOnRenderedLists, FindsTheLikedSkillCarAndNeverAnUntaggedOne) {
    struct Case {
        const char* name;
        bool liked;
    };
    for (const Case c : {Case{"liked", true}, Case{"not liked", false}}) {
        SCOPED_TRACE(c.name);
        sim::Scenario scenario;
        scenario.owned_cars = sim::default_garage();
        scenario.owned_cars[0].liked = c.liked;
        std::optional<cv::Point> skill_card;
        cv::Mat list = rendered_car_list(scenario, &skill_card);
        ASSERT_FALSE(list.empty());
        RecognitionStack stack;
        for (const char* name : {"skillcar.png", "liketag.png"}) {
            stack.put_image(name, imaging::read_image_file(factory_images() / name,
                                                           imaging::DecodeMode::Color));
        }
        stack.screen.desktop = list;
        const MatchPosition hit = stack.matcher.find_image_with_element_multi(
            "skillcar.png", "liketag.png", std::nullopt, kCardParams);
        if (c.liked) {
            ASSERT_TRUE(skill_card.has_value());
            ASSERT_TRUE(hit.has_value());
            EXPECT_NEAR(hit->x, skill_card->x, 3);
            EXPECT_NEAR(hit->y, skill_card->y, 3);
        } else {
            EXPECT_FALSE(hit.has_value());
        }
    }
}

}  // namespace
}  // namespace korvane
