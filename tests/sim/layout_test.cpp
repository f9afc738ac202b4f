#include "sim/layout.h"

#include <gtest/gtest.h>

namespace korvane::sim {
namespace {

// The car list is laid out so that the new-car and skill-car recognisers' geometric rules
// hold for every slot of a page: tags in the card's lower right, the class badge just left
// of the new tag, and every tag inside the searched part of the screen.
TEST(CarListLayout, TagsAndBadgesSitWhereTheRecognisersLook) {
    const double wm = 300, hm = 190;
    const cv::Rect tag = kCardTagOffset;
    const cv::Rect badge = kCardBadgeOffset;
    EXPECT_GE(tag.x, static_cast<int>(0.62 * wm));
    EXPECT_LE(tag.x, static_cast<int>(1.08 * wm));
    EXPECT_GE(tag.y, static_cast<int>(0.55 * hm));
    EXPECT_LE(tag.y, static_cast<int>(1.08 * hm));
    // Badge window around the tag point.
    EXPECT_GE(badge.x, static_cast<int>(tag.x - 1.45 * badge.width));
    EXPECT_LE(badge.x + badge.width, static_cast<int>(tag.x + tag.width + 0.4 * badge.width));
    EXPECT_GE(badge.y, static_cast<int>(tag.y - 0.25 * badge.height));
    EXPECT_LE(badge.y + badge.height, static_cast<int>(tag.y + tag.height + 1.7 * badge.height));
    for (int slot = 0; slot < kCardsPerPage; ++slot) {
        cv::Rect card = card_rect(slot);
        EXPECT_EQ(card.size(), cv::Size(300, 190));
        cv::Point t = card.tl() + tag.tl();
        EXPECT_GE(t.x, static_cast<int>(0.2 * kRenderWidth)) << slot;
        EXPECT_GE(t.y, static_cast<int>(0.18 * kRenderHeight)) << slot;
        EXPECT_LE(t.y, static_cast<int>(0.9 * kRenderHeight)) << slot;
        cv::Point like = card.tl() + kCardLikeOffset.tl();
        EXPECT_TRUE(card.contains(like));
        // Cards are at least 40 px apart, so a selection frame never touches a neighbour.
        for (int other = 0; other < slot; ++other) {
            cv::Rect o = card_rect(other);
            cv::Rect grown(o.x - 20, o.y - 20, o.width + 40, o.height + 40);
            EXPECT_EQ((grown & card).area(), 0) << slot << " " << other;
        }
    }
}

TEST(ScreenLayout, RegionsOfTheFlowsHoldTheirElements) {
    struct Case {
        ScreenId screen;
        const char* tmpl;
        cv::Rect region;
    } cases[] = {
        {ScreenId::CreativeHub, "playenent.png", {480, 270, 960, 540}},  // centre
        {ScreenId::EventInfo, "VEI.png", {0, 540, 1920, 540}},           // bottom half
        {ScreenId::StartPrompt, "start.png", {0, 540, 960, 540}},        // bottom left
        {ScreenId::Results, "restart.png", {0, 540, 1920, 540}},         // bottom half
        {ScreenId::Rating, "likeauthor.png", {480, 270, 960, 540}},      // centre
        {ScreenId::Rating, "dislikeauthor.png", {480, 270, 960, 540}},   // centre
        {ScreenId::PaintCar, "spraycar-w.png", {0, 0, 960, 1080}},       // left half
        {ScreenId::VehicleMenu, "UandT-w.png", {0, 518, 499, 453}},      // vehicle menu list
        {ScreenId::VehicleMenu, "designpaint-w.png", {0, 518, 499, 453}},
        {ScreenId::DesignPaint, "choosecar-b.png", {0, 0, 960, 1080}},  // left half
        {ScreenId::CarMastery, "EXPwU.png", {0, 0, 960, 1080}},         // left half
    };
    for (const auto& c : cases) {
        WorldState s;
        s.screen = c.screen;
        s.cars.push_back(CarCopy{1, 0, false, false, 1});
        s.driving_car = 1;
        s.vehicle_cursor = 0;
        bool found = false;
        for (const auto& e : layout_screen(s)) {
            if (e.tmpl == c.tmpl) {
                found = true;
                EXPECT_EQ((e.rect & c.region), e.rect) << c.tmpl;
            }
        }
        EXPECT_TRUE(found) << c.tmpl;
    }
    WorldState menu;
    menu.screen = ScreenId::PauseMenu;
    for (const auto& e : layout_screen(menu)) {
        if (e.tmpl == "collectionjournal.png") {
            EXPECT_LE(e.rect.x + e.rect.width, 960);  // searched in the left half
        }
    }
}

}  // namespace
}  // namespace korvane::sim
